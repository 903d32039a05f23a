/*
 * Converts text field options to and from their JSON form and renders them as debug text. Reading
 * opens a record with a fixed list of member names and fetches each by its index in that list; an
 * absent member leaves the default of a freshly constructed object in place. The first failure
 * returns at once, so no half-read options reach the caller. The indexing helpers near the end
 * handle the optional nested record.
 */
#include "tessary/src/schema/text_options.h"

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "tessary/common/json_record.h"

namespace tessary {

namespace {

const char* bool_name(bool b) { return b ? "true" : "false"; }

// One message for every mismatch, placed at the position of the whole value rather than of the
// offending member.
json::Error untagged_fast_error(const json::Value& value) {
  return json::custom("data did not match any variant of untagged enum FastFieldTextOptions", value.position());
}

}  // namespace

std::string TokenizerName::debug_string() const { return "TokenizerName(" + quorvex::debug_str(name_) + ")"; }

json::Value TextFieldIndexing::to_json() const {
  json::Value out = json::Value::object();
  out.insert("record", json_name(record_));
  out.insert("fieldnorms", fieldnorms_);
  out.insert("tokenizer", tokenizer_.name());
  return out;
}

// The indices passed to get follow the order of the name list, so reordering that list means
// renumbering the calls below.
json::Result<TextFieldIndexing> TextFieldIndexing::from_json(const json::Value& value) {
  ASSIGN_OR_RETURN(const json::RecordReader r,
                   json::RecordReader::open(value, "TextFieldIndexing", {"record", "fieldnorms", "tokenizer"}, 0));
  TextFieldIndexing out;
  if (const json::Value* v = r.get(0)) {
    ASSIGN_OR_RETURN(out.record_, index_record_option_from_json(*v));
  }
  if (const json::Value* v = r.get(1)) {
    ASSIGN_OR_RETURN(out.fieldnorms_, json::read_bool(*v));
  }
  if (const json::Value* v = r.get(2)) {
    ASSIGN_OR_RETURN(std::string name, json::read_string(*v));
    out.tokenizer_ = TokenizerName(std::move(name));
  }
  return out;
}

std::string TextFieldIndexing::debug_string() const {
  // Doubled braces in the format string print as single ones.
  return fmt::format("TextFieldIndexing {{ record: {}, fieldnorms: {}, tokenizer: {} }}", debug_name(record_),
                     bool_name(fieldnorms_), tokenizer_.debug_string());
}

// A set tokenizer implies enabled, so its name alone is enough to restore both members.
json::Value FastFieldTextOptions::to_json() const {
  if (!tokenizer_) return json::Value(enabled_);
  json::Value out = json::Value::object();
  out.insert("with_tokenizer", tokenizer_->name());
  return out;
}

// Members with other keys are skipped, while a missing, repeated or non-string "with_tokenizer" is
// an error. For example, {"x": 1, "with_tokenizer": "raw"} reads as the tokenizer "raw".
json::Result<FastFieldTextOptions> FastFieldTextOptions::from_json(const json::Value& value) {
  if (const bool* b = value.as_bool()) return FastFieldTextOptions(IsEnabled{*b});
  const json::Object* members = value.as_object();
  if (members == nullptr) return quorvex::make_error(untagged_fast_error(value));
  const std::string* name = nullptr;
  for (const json::Member& member : *members) {
    if (member.key != "with_tokenizer") continue;
    // A non-null name doubles as the mark that the key was already seen; this works because a
    // non-string value returns right away below.
    if (name != nullptr) return quorvex::make_error(untagged_fast_error(value));
    name = member.value.as_string();
    if (name == nullptr) return quorvex::make_error(untagged_fast_error(value));
  }
  if (name == nullptr) return quorvex::make_error(untagged_fast_error(value));
  return FastFieldTextOptions(EnabledWithTokenizer{TokenizerName(*name)});
}

std::string FastFieldTextOptions::debug_string() const {
  if (!tokenizer_) return fmt::format("IsEnabled({})", bool_name(enabled_));
  return fmt::format("EnabledWithTokenizer {{ with_tokenizer: {} }}", tokenizer_->debug_string());
}

json::Result<std::optional<TextFieldIndexing>> read_optional_indexing(const json::Value* value) {
  // Takes a pointer so that callers can pass the result of get unchecked; an absent member and an
  // explicit null mean the same.
  if (value == nullptr || value->is_null()) return std::optional<TextFieldIndexing>();
  ASSIGN_OR_RETURN(TextFieldIndexing indexing, TextFieldIndexing::from_json(*value));
  return std::optional<TextFieldIndexing>(std::move(indexing));
}

std::string debug_optional_indexing(const std::optional<TextFieldIndexing>& indexing) {
  if (!indexing) return "None";
  return "Some(" + indexing->debug_string() + ")";
}

// Leaving out an unset "indexing" and a false "coerce" loses nothing, because from_json falls back
// to those same values.
json::Value TextOptions::to_json() const {
  json::Value out = json::Value::object();
  if (indexing_) out.insert("indexing", indexing_->to_json());
  out.insert("stored", stored_);
  out.insert("fast", fast_.to_json());
  if (coerce_) out.insert("coerce", true);
  return out;
}

json::Result<TextOptions> TextOptions::from_json(const json::Value& value) {
  ASSIGN_OR_RETURN(const json::RecordReader r,
                   json::RecordReader::open(value, "TextOptions", {"indexing", "stored", "fast", "coerce"}, 0));
  TextOptions out;
  // Needs no null test, unlike the members below, since the helper accepts a null pointer.
  ASSIGN_OR_RETURN(out.indexing_, read_optional_indexing(r.get(0)));
  if (const json::Value* v = r.get(1)) {
    ASSIGN_OR_RETURN(out.stored_, json::read_bool(*v));
  }
  if (const json::Value* v = r.get(2)) {
    ASSIGN_OR_RETURN(out.fast_, FastFieldTextOptions::from_json(*v));
  }
  if (const json::Value* v = r.get(3)) {
    ASSIGN_OR_RETURN(out.coerce_, json::read_bool(*v));
  }
  return out;
}

// Shows all four members, including those that to_json leaves out.
std::string TextOptions::debug_string() const {
  return fmt::format("TextOptions {{ indexing: {}, stored: {}, fast: {}, coerce: {} }}",
                     debug_optional_indexing(indexing_), bool_name(stored_), fast_.debug_string(),
                     bool_name(coerce_));
}

}  // namespace tessary
