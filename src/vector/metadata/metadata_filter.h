// The metadata filter language: a tree of comparisons against top-level keys
// of a record's JSON metadata, combined by And, Or and Not.
//
// A filter is answered in one of two ways, and callers must tell them apart:
//   - `matches`: one record's metadata in, true or false out; exact, with the
//     strict JSON equality of src/common/json_value.h (5 is not 5.0);
//   - `evaluate_bitmap`: the set of slots that satisfy the filter according to
//     the metadata index, or none when the index cannot answer; the caller
//     then tests records one by one with `matches`. Both give the same
//     answer: ranges compare numbers as doubles on both, and an equality
//     whose index entry holds numbers of two kinds (5 and 5.0 share it) is
//     left to `matches`.
//
// Field names are exact top-level keys: "a.b" is the key spelled a.b, never a
// path. A filter owns its whole tree; copies are deep. Filters are immutable
// values once built and may be shared between threads for reading.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/json_value.h"
#include "src/common/roaring_bitmap.h"

namespace quorvex::metadata {

class MetadataIndex;

class MetadataFilter {
 public:
  // Is the field present and strictly JSON-equal to `value`?
  struct Eq {
    std::string field;
    Json value;
  };
  // Is the field absent, or present and not JSON-equal to `value`?
  struct Ne {
    std::string field;
    Json value;
  };
  // Is the field a number (as a double) >= threshold? (and so on below)
  struct Gte {
    std::string field;
    double threshold;
  };
  struct Lt {
    std::string field;
    double threshold;
  };
  struct Gt {
    std::string field;
    double threshold;
  };
  struct Lte {
    std::string field;
    double threshold;
  };
  // Is the field present and JSON-equal to one of `values`?
  struct In {
    std::string field;
    std::vector<Json> values;
  };
  // Is the field a string containing `substring` (byte-wise)?
  struct Contains {
    std::string field;
    std::string substring;
  };
  struct And {
    std::vector<MetadataFilter> children;
  };
  struct Or {
    std::vector<MetadataFilter> children;
  };
  // Negation; owns its child. Destroying a long chain of Not does not recurse.
  struct Not {
    explicit Not(MetadataFilter child);
    Not(const Not& other);
    Not& operator=(const Not& other);
    Not(Not&&) noexcept = default;
    Not& operator=(Not&&) noexcept = default;
    ~Not();
    std::unique_ptr<MetadataFilter> child;
  };

  // Variants in declared order.
  using Node = std::variant<Eq, Ne, Gte, Lt, Gt, Lte, In, Contains, And, Or, Not>;

  // Implicit from each variant, so that trees read as F::And{{F::Eq{...}, ...}}.
  MetadataFilter(Eq node) : node_(std::move(node)) {}              // NOLINT
  MetadataFilter(Ne node) : node_(std::move(node)) {}              // NOLINT
  MetadataFilter(Gte node) : node_(std::move(node)) {}             // NOLINT
  MetadataFilter(Lt node) : node_(std::move(node)) {}              // NOLINT
  MetadataFilter(Gt node) : node_(std::move(node)) {}              // NOLINT
  MetadataFilter(Lte node) : node_(std::move(node)) {}             // NOLINT
  MetadataFilter(In node) : node_(std::move(node)) {}              // NOLINT
  MetadataFilter(Contains node) : node_(std::move(node)) {}        // NOLINT
  MetadataFilter(And node) : node_(std::move(node)) {}             // NOLINT
  MetadataFilter(Or node) : node_(std::move(node)) {}              // NOLINT
  MetadataFilter(Not node) : node_(std::move(node)) {}             // NOLINT

  [[nodiscard]] const Node& node() const { return node_; }
  [[nodiscard]] Node& node() { return node_; }

  // Whether `metadata` (a record's metadata, or an empty object for a record
  // without) satisfies the filter. Pure, never fails, copies nothing; nested
  // Not layers are unwrapped in a loop.
  [[nodiscard]] bool matches(const Json& metadata) const;

  // Whether `other` is the same tree: the same variants in the same order,
  // the same field names and substrings, strictly equal JSON values (5 is
  // not 5.0) and thresholds with the same bits. Nested Not layers are
  // compared in a loop.
  [[nodiscard]] bool same_as(const MetadataFilter& other) const;

  // The slots whose indexed metadata satisfies the filter, or none when the
  // index cannot answer (Ne, Contains, Not, a field that is not indexed, a
  // value of another kind than the field's, an Eq value no record holds, a
  // number whose entry mixes kinds of number or whose kinds are not known).
  // An In is answered only when every one of its values is, so that it always
  // selects what the Or of the same Eq filters selects. The caller holds the
  // index at least shared; the bitmap returned is a copy. Liveness of the
  // slots is not checked here.
  [[nodiscard]] std::optional<RoaringBitmap> evaluate_bitmap(const MetadataIndex& index) const;

 private:
  Node node_;
};

}  // namespace quorvex::metadata
