// The 64-bit FNV-1a hash of a clause child, which `rewrite_ast` keys its
// duplicate search on.
//
// Bytes fed, integers little-endian: an optional as an 8-byte variant number
// (0 absent, 1 present) and then the value; every enum and variant as an
// 8-byte number; counts as 8 bytes; a string as its UTF-8 bytes and then the
// byte 0xFF; a literal's slop as 4 bytes and its prefix flag as 1 byte; a
// boost factor as the 8 bytes of its bit pattern, with every NaN as
// 0x7FF8000000000000 and -0.0 as 0.0. Structurally equal children hash alike.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "tessary/query-grammar/user_input_ast.h"

namespace tessary::query_grammar {

// The published FNV-1a over bytes, 64-bit.
class Fnv1a64 {
 public:
  static constexpr std::uint64_t OFFSET_BASIS = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t PRIME = 0x100000001b3ULL;

  void write_byte(std::uint8_t byte) noexcept {
    state_ = (state_ ^ byte) * PRIME;
  }
  void write_bytes(std::string_view bytes) noexcept {
    for (const char c : bytes) write_byte(static_cast<std::uint8_t>(c));
  }
  void write_u64(std::uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) write_byte(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void write_u32(std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) write_byte(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  [[nodiscard]] std::uint64_t finish() const noexcept { return state_; }

 private:
  std::uint64_t state_ = OFFSET_BASIS;
};

void hash_ast(Fnv1a64& hasher, const UserInputAst& ast);
void hash_clause_child(Fnv1a64& hasher, const ClauseChild& child);

[[nodiscard]] std::uint64_t hash_clause_child(const ClauseChild& child);

}  // namespace tessary::query_grammar
