/*
 * Converts a text with its ready-made tokens to and from JSON, and replays such tokens as a
 * stream. Writing builds one object per token inside a root object; reading stops at the first
 * error, so a caller gets a complete value or none. The stream owns its tokens and walks them by
 * an index that advance moves and both token accessors check.
 */
#include "tessary/src/tokenizer/pre_tokenized.h"

#include <cstddef>
#include <utility>

#include "src/common/invariant.h"
#include "tessary/common/json_record.h"

namespace tessary::tokenizer {
namespace {

// read_token puts u64 values into std::size_t fields; a narrower std::size_t would cut large
// offsets without an error.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "token offsets are stored as u64");

json::Result<Token> read_token(const json::Value& value) {
  ASSIGN_OR_RETURN(auto record,
                   json::RecordReader::open(value, "Token",
                                            {"offset_from", "offset_to", "position", "text", "position_length"}, 5));
  Token token;
  // The number given to require is the key's place in the list above, so the two must change
  // together.
  ASSIGN_OR_RETURN(const json::Value* offset_from, record.require(0));
  ASSIGN_OR_RETURN(token.offset_from, json::read_u64(*offset_from));
  ASSIGN_OR_RETURN(const json::Value* offset_to, record.require(1));
  ASSIGN_OR_RETURN(token.offset_to, json::read_u64(*offset_to));
  ASSIGN_OR_RETURN(const json::Value* position, record.require(2));
  ASSIGN_OR_RETURN(token.position, json::read_u64(*position));
  ASSIGN_OR_RETURN(const json::Value* text, record.require(3));
  ASSIGN_OR_RETURN(token.text, json::read_string(*text));
  ASSIGN_OR_RETURN(const json::Value* position_length, record.require(4));
  ASSIGN_OR_RETURN(token.position_length, json::read_u64(*position_length));
  return token;
}

}  // namespace

// GCC 12 takes the unused string alternative of a JSON integer value for
// maybe uninitialized when the value's constructor is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
json::Result<std::string> PreTokenizedString::to_json() const {
  json::Value token_values = json::Value::array();
  for (const Token& token : tokens) {
    json::Value object = json::Value::object();
    object.insert("offset_from", token.offset_from)
        .insert("offset_to", token.offset_to)
        .insert("position", token.position)
        .insert("text", token.text)
        .insert("position_length", token.position_length);
    token_values.push(std::move(object));
  }
  json::Value root = json::Value::object();
  root.insert("text", text).insert("tokens", std::move(token_values));
  return json::to_string(root);
}
#pragma GCC diagnostic pop

json::Result<PreTokenizedString> PreTokenizedString::from_json(std::string_view json_text) {
  ASSIGN_OR_RETURN(const json::Value root, json::parse(json_text));
  ASSIGN_OR_RETURN(auto record, json::RecordReader::open(root, "PreTokenizedString", {"text", "tokens"}, 2));
  PreTokenizedString result;
  ASSIGN_OR_RETURN(const json::Value* text, record.require(0));
  ASSIGN_OR_RETURN(result.text, json::read_string(*text));
  ASSIGN_OR_RETURN(const json::Value* tokens, record.require(1));
  const json::Array* array = tokens->as_array();
  if (array == nullptr) return quorvex::make_error(json::invalid_type(*tokens, "a sequence"));
  result.tokens.reserve(array->size());
  for (const json::Value& value : *array) {
    // One bad token fails the whole read, and the tokens gathered so far are dropped with result.
    ASSIGN_OR_RETURN(Token token, read_token(value));
    result.tokens.push_back(std::move(token));
  }
  return result;
}

bool PreTokenizedStream::advance() {
  // The index stops at the size, so calls after the end keep returning false. With two tokens it
  // goes -1, 0, 1, 2 and the results are true, true, false; with none, the first call moves it to
  // 0 and returns false.
  if (current_token_ < static_cast<std::int64_t>(tokenized_string_.tokens.size())) ++current_token_;
  return current_token_ < static_cast<std::int64_t>(tokenized_string_.tokens.size());
}

const Token& PreTokenizedStream::token() const {
  // Both bounds are checked while the index is signed: -1 cast to std::size_t would become a huge
  // index.
  quorvex::check_invariant(current_token_ >= 0, "TokenStream not initialized. You should call advance() at least once.");
  quorvex::check_invariant(current_token_ < static_cast<std::int64_t>(tokenized_string_.tokens.size()),
                           "TokenStream exhausted. advance() returned false.");
  return tokenized_string_.tokens[static_cast<std::size_t>(current_token_)];
}

Token& PreTokenizedStream::token_mut() {
  // Goes through token() to share its checks. Casting const away is allowed because this method is
  // not const, so neither is the stored token; edits change the stream's own token.
  return const_cast<Token&>(static_cast<const PreTokenizedStream&>(*this).token());
}

}  // namespace tessary::tokenizer
