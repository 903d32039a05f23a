// Options of text fields: tokenizer names, the indexing options of text and
// JSON fields, the fast-field setting of text and JSON fields, and
// `TextOptions` itself.
//
// Each record writes itself as the JSON object of the schema's form
// (`to_json`) and reads itself back leniently from an object or from an
// array of its values in declaration order (`from_json`); reading errors are
// JSON reader errors with line and column. Nothing here checks that a
// tokenizer name is registered.
//
// Plain values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessary/common/json.h"
#include "tessary/src/schema/index_record_option.h"

namespace tessary {

// The name of a registered text analyzer.
class TokenizerName {
 public:
  TokenizerName() : name_("default") {}
  explicit TokenizerName(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // TokenizerName("raw")
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const TokenizerName&, const TokenizerName&) = default;

 private:
  std::string name_;
};

// How an indexed text (or JSON) field is tokenized and what its postings
// hold. Default: Basic, field norms on, tokenizer "default".
class TextFieldIndexing {
 public:
  TextFieldIndexing() = default;

  [[nodiscard]] TextFieldIndexing set_index_option(IndexRecordOption record) const {
    TextFieldIndexing c = *this;
    c.record_ = record;
    return c;
  }
  [[nodiscard]] TextFieldIndexing set_fieldnorms(bool fieldnorms) const {
    TextFieldIndexing c = *this;
    c.fieldnorms_ = fieldnorms;
    return c;
  }
  [[nodiscard]] TextFieldIndexing set_tokenizer(std::string name) const {
    TextFieldIndexing c = *this;
    c.tokenizer_ = TokenizerName(std::move(name));
    return c;
  }

  [[nodiscard]] IndexRecordOption index_option() const noexcept { return record_; }
  [[nodiscard]] bool fieldnorms() const noexcept { return fieldnorms_; }
  [[nodiscard]] const std::string& tokenizer() const noexcept { return tokenizer_.name(); }

  // {"record", "fieldnorms", "tokenizer"}, always all three.
  [[nodiscard]] json::Value to_json() const;
  [[nodiscard]] static json::Result<TextFieldIndexing> from_json(const json::Value& value);
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;

 private:
  IndexRecordOption record_ = IndexRecordOption::Basic;
  bool fieldnorms_ = true;
  TokenizerName tokenizer_;
};

// Whether a text or JSON field also goes to a fast-field column, and through
// which analyzer. A field is fast unless this is IsEnabled(false).
class FastFieldTextOptions {
 public:
  struct IsEnabled {
    bool enabled;
    friend bool operator==(const IsEnabled&, const IsEnabled&) = default;
  };
  struct EnabledWithTokenizer {
    TokenizerName with_tokenizer;
    friend bool operator==(const EnabledWithTokenizer&, const EnabledWithTokenizer&) = default;
  };

  // IsEnabled(false).
  FastFieldTextOptions() = default;
  FastFieldTextOptions(IsEnabled v) : enabled_(v.enabled) {}  // NOLINT: each case converts
  FastFieldTextOptions(EnabledWithTokenizer v)  // NOLINT
      : enabled_(true), tokenizer_(std::move(v.with_tokenizer)) {}

  [[nodiscard]] bool is_fast() const noexcept { return enabled_; }
  // The analyzer's name, for EnabledWithTokenizer only.
  [[nodiscard]] std::optional<std::string_view> get_fast_field_tokenizer_name() const noexcept {
    if (!tokenizer_) return std::nullopt;
    return std::string_view(tokenizer_->name());
  }

  // false / true / {"with_tokenizer": name}.
  [[nodiscard]] json::Value to_json() const;
  // A bool or an object holding "with_tokenizer" once as a string; any other
  // value gives "data did not match any variant of untagged enum
  // FastFieldTextOptions".
  [[nodiscard]] static json::Result<FastFieldTextOptions> from_json(const json::Value& value);
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const FastFieldTextOptions&, const FastFieldTextOptions&) = default;

 private:
  bool enabled_ = false;
  // Set for EnabledWithTokenizer only.
  std::optional<TokenizerName> tokenizer_;
};

// The flag that marks a field stored when a schema is built in code:
// `text_options | STORED`.
struct StoredFlag {};
inline constexpr StoredFlag STORED{};

// Options of "text" fields. Default: not indexed, not stored, not fast, no
// coercion.
class TextOptions {
 public:
  TextOptions() = default;

  [[nodiscard]] TextOptions set_indexing_options(TextFieldIndexing indexing) const {
    TextOptions c = *this;
    c.indexing_ = std::move(indexing);
    return c;
  }
  [[nodiscard]] TextOptions set_stored() const {
    TextOptions c = *this;
    c.stored_ = true;
    return c;
  }
  [[nodiscard]] TextOptions set_fast(FastFieldTextOptions fast) const {
    TextOptions c = *this;
    c.fast_ = std::move(fast);
    return c;
  }
  [[nodiscard]] TextOptions set_coerce() const {
    TextOptions c = *this;
    c.coerce_ = true;
    return c;
  }
  friend TextOptions operator|(const TextOptions& options, StoredFlag) { return options.set_stored(); }

  [[nodiscard]] const std::optional<TextFieldIndexing>& get_indexing_options() const noexcept { return indexing_; }
  [[nodiscard]] bool is_stored() const noexcept { return stored_; }
  [[nodiscard]] bool is_fast() const noexcept { return fast_.is_fast(); }
  [[nodiscard]] const FastFieldTextOptions& fast() const noexcept { return fast_; }
  [[nodiscard]] std::optional<std::string_view> get_fast_field_tokenizer_name() const noexcept {
    return fast_.get_fast_field_tokenizer_name();
  }
  [[nodiscard]] bool is_coerce() const noexcept { return coerce_; }

  // "indexing" only when present, "stored", "fast", "coerce" only when true.
  [[nodiscard]] json::Value to_json() const;
  [[nodiscard]] static json::Result<TextOptions> from_json(const json::Value& value);
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const TextOptions&, const TextOptions&) = default;

 private:
  std::optional<TextFieldIndexing> indexing_;
  bool stored_ = false;
  FastFieldTextOptions fast_;
  bool coerce_ = false;
};

// Reads an optional "indexing" member: absent or null give none.
[[nodiscard]] json::Result<std::optional<TextFieldIndexing>> read_optional_indexing(const json::Value* value);
// The Debug text of an optional indexing: None or Some(...).
[[nodiscard]] std::string debug_optional_indexing(const std::optional<TextFieldIndexing>& indexing);

}  // namespace tessary
