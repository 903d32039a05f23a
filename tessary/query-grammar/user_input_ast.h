// The syntax tree of a user query, as the grammar builds it.
//
// The tree still carries field names and values as the user wrote them; the
// query parser resolves fields and interprets values per field type. Every
// type here is a plain value: copying makes a deep copy, and `==` is
// structural (same variants, same strings, same numbers, children equal in
// the same order). A boost factor compares as a float whose NaN values are all
// equal to each other; otherwise numerically, so -0.0 equals 0.0.
//
// Trees that come out of `parse_query` are at most a few levels deeper than the
// grammar's nesting limit, so walking them recursively is safe.
//
// Thread safety: plain values; distinct objects may be used from any thread.
// Errors: none; `UserInputLeaf::set_field` on an `Exists` leaf with no field
// is a programming error (InvariantViolation).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessary/query-grammar/occur.h"

namespace tessary::query_grammar {

// How a literal was written.
enum class Delimiter : std::uint8_t {
  SingleQuotes = 0,
  DoubleQuotes = 1,
  None = 2,  // a bare word or a number
};

// One end of a range: `Inclusive`(text), `Exclusive`(text) or `Unbounded`.
class UserInputBound {
 public:
  enum class Kind : std::uint8_t { Inclusive = 0, Exclusive = 1, Unbounded = 2 };

  [[nodiscard]] static UserInputBound inclusive(std::string value) {
    return UserInputBound(Kind::Inclusive, std::move(value));
  }
  [[nodiscard]] static UserInputBound exclusive(std::string value) {
    return UserInputBound(Kind::Exclusive, std::move(value));
  }
  [[nodiscard]] static UserInputBound unbounded() { return UserInputBound(Kind::Unbounded, {}); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The bound's text; empty for `Unbounded`.
  [[nodiscard]] const std::string& value() const noexcept { return value_; }

  friend bool operator==(const UserInputBound&, const UserInputBound&) = default;

 private:
  UserInputBound(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  std::string value_;
};

struct UserInputLiteral {
  std::optional<std::string> field_name;  // absent when the user named none
  std::string phrase;                     // escapes already resolved
  Delimiter delimiter = Delimiter::None;
  std::uint32_t slop = 0;  // given with ~N
  bool prefix = false;     // the literal ended with the prefix marker *

  friend bool operator==(const UserInputLiteral&, const UserInputLiteral&) = default;
};

class UserInputLeaf {
 public:
  using Literal = UserInputLiteral;
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };
  struct Range {
    std::optional<std::string> field;
    UserInputBound lower;
    UserInputBound upper;
    friend bool operator==(const Range&, const Range&) = default;
  };
  struct Set {
    std::optional<std::string> field;
    std::vector<std::string> elements;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Exists {
    std::string field;
    friend bool operator==(const Exists&, const Exists&) = default;
  };
  struct Regex {
    std::optional<std::string> field;
    std::string pattern;
    friend bool operator==(const Regex&, const Regex&) = default;
  };
  // The alternatives in their fixed order (the index is hashed).
  using Variant = std::variant<Literal, All, Range, Set, Exists, Regex>;

  UserInputLeaf(Literal v) : value(std::move(v)) {}  // NOLINT: implicit by design
  UserInputLeaf(All v) : value(v) {}                 // NOLINT
  UserInputLeaf(Range v) : value(std::move(v)) {}    // NOLINT
  UserInputLeaf(Set v) : value(std::move(v)) {}      // NOLINT
  UserInputLeaf(Exists v) : value(std::move(v)) {}   // NOLINT
  UserInputLeaf(Regex v) : value(std::move(v)) {}    // NOLINT

  // Attaches the field the user wrote in front of the leaf: `Literal`,
  // `Range`, `Set` and `Regex` take `field` as it is (absent stays absent);
  // `All` drops it; `Exists` takes the name, which must be present.
  void set_field(std::optional<std::string> field);

  // Attaches `name` to a leaf that has no field: `All` becomes `Exists`
  // of `name`; `Exists` and leaves that already name a field stay as they are.
  void set_default_field(const std::string& name);

  friend bool operator==(const UserInputLeaf&, const UserInputLeaf&) = default;

  Variant value;
};

struct ClauseChild;

class UserInputAst {
 public:
  // Children in query order.
  struct Clause {
    std::vector<ClauseChild> children;
  };
  struct Boost {
    Boost(UserInputAst tree, double factor);
    Boost(const Boost& other);
    Boost(Boost&&) noexcept = default;
    Boost& operator=(const Boost& other);
    Boost& operator=(Boost&&) noexcept = default;
    ~Boost();

    std::unique_ptr<UserInputAst> ast;  // never null
    double factor;
  };
  // The leaf lives on the heap so that trees stay small and cheap to move.
  struct Leaf {
    explicit Leaf(UserInputLeaf leaf);
    explicit Leaf(std::unique_ptr<UserInputLeaf> leaf);  // `leaf` must not be null
    Leaf(const Leaf& other);
    Leaf(Leaf&&) noexcept = default;
    Leaf& operator=(const Leaf& other);
    Leaf& operator=(Leaf&&) noexcept = default;
    ~Leaf();

    std::unique_ptr<UserInputLeaf> leaf;  // never null
  };
  // The alternatives in their fixed order (the index is hashed).
  using Variant = std::variant<Clause, Boost, Leaf>;

  UserInputAst(Clause clause);     // NOLINT: implicit by design
  UserInputAst(Boost boost);       // NOLINT
  UserInputAst(UserInputLeaf leaf);  // NOLINT: a `Leaf` owning the leaf
  UserInputAst(Leaf leaf);           // NOLINT
  UserInputAst(const UserInputAst&);
  UserInputAst(UserInputAst&&) noexcept;
  UserInputAst& operator=(const UserInputAst&);
  UserInputAst& operator=(UserInputAst&&) noexcept;
  ~UserInputAst();

  // A `Clause` with no child: the tree of an empty query.
  [[nodiscard]] static UserInputAst empty_query();
  // A `Clause` with the single child (occur, ast).
  [[nodiscard]] static UserInputAst unary(UserInputAst ast, Occur occur);

  // `UserInputLeaf::set_default_field` on every leaf, boosted trees included.
  void set_default_field(const std::string& name);

  friend bool operator==(const UserInputAst& a, const UserInputAst& b);

  Variant value;
};

struct ClauseChild {
  std::optional<Occur> occur;  // absent: the user wrote neither +/- nor an operator deciding it
  UserInputAst ast;

  friend bool operator==(const ClauseChild& a, const ClauseChild& b);
};

// The boost factor comparison: all NaN values equal, otherwise numeric.
[[nodiscard]] bool boost_factors_equal(double a, double b) noexcept;

}  // namespace tessary::query_grammar
