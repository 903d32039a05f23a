/*
 * Collects the fast field values of a segment's documents, row by row, into one columnar writer.
 * Construction turns the schema into tables indexed by field id, which later calls use instead of
 * the schema. Each added document is walked value by value: plain values go to the column named
 * after the field, while objects are descended with a shared path buffer that names a column per
 * path. Text passes through the field's tokenizer when it has one. Serializing comes last and
 * consumes the writer.
 */
#include "tessary/src/fastfield/fast_fields_writer.h"

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "src/common/invariant.h"

namespace tessary::fastfield {
namespace {

using Kind = FieldType::Kind;
using columnar::ColumnType;
using columnar::NumericalValue;

// The column type a typed fast field declares; none for JSON fields.
std::optional<ColumnType> declared_column_type(Kind kind) {
  // A JSON field declares no type up front: its columns follow from the paths and value types met
  // in the documents.
  switch (kind) {
    case Kind::Str:
    case Kind::Facet:
      return ColumnType::Str;
    case Kind::Bytes:
      return ColumnType::Bytes;
    case Kind::U64:
      return ColumnType::U64;
    case Kind::I64:
      return ColumnType::I64;
    case Kind::F64:
      return ColumnType::F64;
    case Kind::Bool:
      return ColumnType::Bool;
    case Kind::Date:
      return ColumnType::DateTime;
    case Kind::IpAddr:
      return ColumnType::IpAddr;
    case Kind::JsonObject:
      break;
  }
  return std::nullopt;
}

std::optional<std::string_view> fast_field_tokenizer_name(const FieldType& type) {
  if (const TextOptions* text = type.text_options()) return text->get_fast_field_tokenizer_name();
  if (const JsonObjectOptions* json = type.json_object_options()) return json->get_fast_field_tokenizer_name();
  return std::nullopt;
}

}  // namespace

// All four tables have one slot per schema field, so a field id indexes any of them. An unset name
// marks a field that is not fast, and an unset tokenizer means text is stored whole.
FastFieldsWriter::FastFieldsWriter(std::size_t num_fields)
    : fast_field_names_(num_fields),
      per_field_tokenizer_(num_fields),
      date_precisions_(num_fields, DateTimePrecision::Seconds),
      expand_dots_(num_fields, false) {}

TessaryResult<FastFieldsWriter> FastFieldsWriter::from_schema_and_tokenizer_manager(
    const Schema& schema, const tokenizer::TokenizerManager& tokenizer_manager) {
  FastFieldsWriter writer(schema.num_fields());
  for (const auto& [field, entry] : schema.fields()) {
    const FieldType& type = entry->field_type();
    if (!type.is_fast()) continue;
    const std::size_t id = field.field_id();
    writer.fast_field_names_[id] = entry->name();
    if (const DateOptions* date = type.date_options()) writer.date_precisions_[id] = date->get_precision();
    if (const std::optional<std::string_view> name = fast_field_tokenizer_name(type)) {
      // A tokenizer name that is not registered fails the whole construction, before any document
      // is taken. A field that names none skips this block and keeps its empty slot.
      std::optional<tokenizer::TextAnalyzer> analyzer = tokenizer_manager.get(*name);
      if (!analyzer) {
        return quorvex::make_error(
            TessaryError::invalid_argument(fmt::format("Tokenizer {} not found", quorvex::debug_str(*name))));
      }
      writer.per_field_tokenizer_[id] = std::move(*analyzer);
    }
    if (const JsonObjectOptions* json = type.json_object_options()) {
      writer.expand_dots_[id] = json->is_expand_dots_enabled();
    }
    if (const std::optional<ColumnType> column_type = declared_column_type(type.kind())) {
      writer.columnar_writer_.record_column_type(entry->name(), *column_type, type.kind() == Kind::Facet);
    }
  }
  return writer;
}

TessaryResult<void> FastFieldsWriter::add_document(const document::CompactDoc& document) {
  // The row number is the count of documents added so far, so the first document is row 0.
  const std::uint32_t doc = num_docs_;
  try {
    // Walked in place: a vector of the pairs would cost an allocation per
    // document, fast fields or not.
    for (const document::FieldValueAddr& entry : document.field_values()) {
      add_doc_value(doc, Field(entry.field),
                    document::CompactDocValue(&document, document::ValueAddr{entry.type_id, entry.val_addr}));
    }
  } catch (const quorvex::InvariantViolation& e) {
    // The arena refused a page: the segment cannot take more values, and
    // its worker must fail rather than stop the process.
    return quorvex::make_error(TessaryError::internal_error(e.what()));
  }
  // Advances even when the document had no fast value, which keeps row numbers in step with the
  // documents added.
  num_docs_ += 1;
  return {};
}

// Arrays are flattened by recursion: [1, [2, 3]] records three values in the same row and column.
// An empty array records nothing.
void FastFieldsWriter::add_doc_value(std::uint32_t doc, Field field, const document::CompactDocValue& value) {
  const std::size_t id = field.field_id();
  // Must come first, since the code below dereferences the name and indexes the other tables by
  // the same id.
  if (id >= fast_field_names_.size() || !fast_field_names_[id]) return;
  document::CompactReferenceValue ref = value.as_value();
  if (const document::ReferenceValueLeaf* leaf = ref.as_leaf()) {
    record_leaf(doc, field, *leaf);
  } else if (document::CompactDocArrayIter* array = ref.as_array()) {
    while (const std::optional<document::CompactDocValue> element = array->next()) {
      add_doc_value(doc, field, *element);
    }
  } else if (document::CompactDocObjectIter* object = ref.as_object()) {
    // The buffer is a member reused between objects, so each object starts it anew, also each one
    // inside an array. Dot expansion is off while the field name is pushed, so a dot in that name
    // does not split it, and then takes the field's setting for the keys.
    json_path_buffer_.clear();
    json_path_buffer_.set_expand_dots(false);
    json_path_buffer_.push(*fast_field_names_[id]);
    json_path_buffer_.set_expand_dots(expand_dots_[id]);
    record_json_obj(doc, field, *object, JSON_DEPTH_LIMIT);
  }
}

// The value's own type picks the recording call, not the type declared in the schema. The visitor
// holds references to this writer and to the name, and lives only for the visit.
void FastFieldsWriter::record_leaf(std::uint32_t doc, Field field, const document::ReferenceValueLeaf& leaf) {
  const std::size_t id = field.field_id();
  const std::string& name = *fast_field_names_[id];
  struct Visitor {
    FastFieldsWriter& self;
    std::uint32_t doc;
    Field field;
    const std::string& name;
    DateTimePrecision precision;

    // Null records nothing, so it leaves the row without a value.
    void operator()(std::monostate) const {}
    void operator()(std::string_view text) const { self.record_text(doc, field, name, text); }
    void operator()(std::uint64_t v) const { self.columnar_writer_.record_numerical(doc, name, NumericalValue::u64(v)); }
    void operator()(std::int64_t v) const { self.columnar_writer_.record_numerical(doc, name, NumericalValue::i64(v)); }
    void operator()(double v) const { self.columnar_writer_.record_numerical(doc, name, NumericalValue::f64(v)); }
    // Cut to the field's precision; a field without date options has the default of seconds.
    void operator()(DateTime v) const { self.columnar_writer_.record_datetime(doc, name, v.truncate(precision)); }
    void operator()(const document::FacetStr& facet) const {
      self.columnar_writer_.record_str(doc, name, facet.encoded);
    }
    void operator()(const document::BytesView& bytes) const {
      self.columnar_writer_.record_bytes(doc, name, bytes.bytes);
    }
    void operator()(const Ipv6Addr& ip) const { self.columnar_writer_.record_ip_addr(doc, name, ip); }
    void operator()(bool v) const { self.columnar_writer_.record_bool(doc, name, v); }
    void operator()(const std::shared_ptr<const tokenizer::PreTokenizedString>& text) const {
      if (!text) return;
      // The tokens were already made by the caller, so they are recorded one by one without the
      // field's tokenizer.
      for (const tokenizer_api::Token& token : text->tokens) self.columnar_writer_.record_str(doc, name, token.text);
    }
  };
  std::visit(Visitor{*this, doc, field, name, date_precisions_[id]}, leaf.variant());
}

// Each push is matched by a pop, so the path on return is the path on entry and sibling keys do
// not pile up. For {"a": {"b": 1}, "c": 2} in field `attrs`, 1 is recorded under attrs, a, b and 2
// under attrs, c.
void FastFieldsWriter::record_json_obj(std::uint32_t doc, Field field, document::CompactDocObjectIter object,
                                       std::uint32_t budget) {
  while (const std::optional<std::pair<std::string_view, document::CompactDocValue>> entry = object.next()) {
    json_path_buffer_.push(entry->first);
    record_json_value(doc, field, entry->second, budget);
    json_path_buffer_.pop();
  }
}

void FastFieldsWriter::record_json_value(std::uint32_t doc, Field field, const document::CompactDocValue& value,
                                         std::uint32_t budget) {
  // The budget bounds the recursion. Each array or object level costs one, and a value reached
  // with none left is dropped without an error: with a budget of 1 a number is still recorded, but
  // the elements of an array are not.
  if (budget == 0) return;
  document::CompactReferenceValue ref = value.as_value();
  if (document::CompactDocArrayIter* array = ref.as_array()) {
    while (const std::optional<document::CompactDocValue> element = array->next()) {
      // Elements add nothing to the path, so {"a": [1, 2]} puts two values in the one column for
      // `a`.
      record_json_value(doc, field, *element, budget - 1);
    }
    return;
  }
  if (document::CompactDocObjectIter* object = ref.as_object()) {
    record_json_obj(doc, field, *object, budget - 1);
    return;
  }
  // A view into the shared buffer, valid because nothing pushes or pops until this call has
  // returned to the object loop.
  const std::string_view column = json_path_buffer_.as_str();
  // Arrays and objects have returned above, so the value is a leaf and the pointer is dereferenced
  // without a test.
  const document::ReferenceValueLeaf::Variant& leaf = ref.as_leaf()->variant();
  if (const auto* text = std::get_if<std::string_view>(&leaf)) {
    record_text(doc, field, column, *text);
  } else if (const auto* u = std::get_if<std::uint64_t>(&leaf)) {
    columnar_writer_.record_numerical(doc, column, NumericalValue::u64(*u));
  } else if (const auto* i = std::get_if<std::int64_t>(&leaf)) {
    columnar_writer_.record_numerical(doc, column, NumericalValue::i64(*i));
  } else if (const auto* f = std::get_if<double>(&leaf)) {
    columnar_writer_.record_numerical(doc, column, NumericalValue::f64(*f));
  } else if (const auto* b = std::get_if<bool>(&leaf)) {
    columnar_writer_.record_bool(doc, column, *b);
  } else if (const auto* date = std::get_if<DateTime>(&leaf)) {
    // Dates inside JSON keep their full precision.
    columnar_writer_.record_datetime(doc, column, *date);
  }
  // Null gives nothing; facets, bytes, IP addresses and pre-tokenized texts
  // have no column inside JSON and are skipped, as JSON indexing skips them.
}

// Without a tokenizer the whole text is one value; with one, each token becomes a value of the
// same row, and a text that yields no token records nothing. The tokenizer is looked up by field,
// so all paths of a JSON field share it.
void FastFieldsWriter::record_text(std::uint32_t doc, Field field, std::string_view column, std::string_view text) {
  std::optional<tokenizer::TextAnalyzer>& analyzer = per_field_tokenizer_[field.field_id()];
  if (!analyzer) {
    columnar_writer_.record_str(doc, column, text);
    return;
  }
  tokenizer_api::BoxTokenStream stream = analyzer->token_stream(text);
  while (stream.advance()) columnar_writer_.record_str(doc, column, stream.token().text);
}

TessaryResult<void> FastFieldsWriter::serialize(Write& output) && {
  // The document count is passed along because the recorded values alone do not show it: trailing
  // documents without fast values would go unseen.
  auto written = columnar_writer_.serialize(num_docs_, output);
  if (!written) return quorvex::make_error(TessaryError(std::move(written).error()));
  return {};
}

}  // namespace tessary::fastfield
