// Options of "json_object" fields.
//
// The indexing options apply to the text values inside the object. With
// `expand_dots_enabled`, a '.' inside a JSON key counts as a path separator,
// so the key a.b and the nested keys a and b name the same path.
//
// Plain values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessary/common/json.h"
#include "tessary/src/schema/text_options.h"

namespace tessary {

class JsonObjectOptions {
 public:
  JsonObjectOptions() = default;

  [[nodiscard]] JsonObjectOptions set_stored() const {
    JsonObjectOptions c = *this;
    c.stored_ = true;
    return c;
  }
  [[nodiscard]] JsonObjectOptions set_indexing_options(TextFieldIndexing indexing) const {
    JsonObjectOptions c = *this;
    c.indexing_ = std::move(indexing);
    return c;
  }
  [[nodiscard]] JsonObjectOptions set_fast(FastFieldTextOptions fast) const {
    JsonObjectOptions c = *this;
    c.fast_ = std::move(fast);
    return c;
  }
  [[nodiscard]] JsonObjectOptions set_expand_dots_enabled() const {
    JsonObjectOptions c = *this;
    c.expand_dots_enabled_ = true;
    return c;
  }
  friend JsonObjectOptions operator|(const JsonObjectOptions& options, StoredFlag) { return options.set_stored(); }

  [[nodiscard]] bool is_stored() const noexcept { return stored_; }
  [[nodiscard]] bool is_indexed() const noexcept { return indexing_.has_value(); }
  [[nodiscard]] const std::optional<TextFieldIndexing>& get_text_indexing_options() const noexcept {
    return indexing_;
  }
  [[nodiscard]] bool is_fast() const noexcept { return fast_.is_fast(); }
  [[nodiscard]] const FastFieldTextOptions& fast() const noexcept { return fast_; }
  [[nodiscard]] std::optional<std::string_view> get_fast_field_tokenizer_name() const noexcept {
    return fast_.get_fast_field_tokenizer_name();
  }
  [[nodiscard]] bool is_expand_dots_enabled() const noexcept { return expand_dots_enabled_; }

  // "stored", "indexing" (null when absent), "fast", "expand_dots_enabled".
  [[nodiscard]] json::Value to_json() const;
  // "stored" and "fast" required (and "indexing" in the array form).
  [[nodiscard]] static json::Result<JsonObjectOptions> from_json(const json::Value& value);
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;

 private:
  bool stored_ = false;
  std::optional<TextFieldIndexing> indexing_;
  FastFieldTextOptions fast_;
  bool expand_dots_enabled_ = false;
};

}  // namespace tessary
