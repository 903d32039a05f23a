// The range doc set's windows, watched through a column that records the
// document ranges it is asked about.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tessary/columnar/column.h"
#include "tessary/src/query/range_docset.h"

namespace tessary::query::range_docset_test {
namespace {

using columnar::Column;
using columnar::ColumnIndex;
using columnar::RangeInclusive;
using Window = std::pair<std::uint32_t, std::uint32_t>;

// One value per document; every range search is logged.
class RecordingValues final : public columnar::ColumnValuesDefaults<RecordingValues, std::uint64_t> {
 public:
  RecordingValues(std::vector<std::uint64_t> values, std::shared_ptr<std::vector<Window>> log)
      : values_(std::move(values)), log_(std::move(log)) {}
  [[nodiscard]] std::uint64_t get_val(std::uint32_t row) const override { return values_[row]; }
  // Dereferences the found element, so a column in these tests needs at least one value; the same
  // holds for max_value.
  [[nodiscard]] std::uint64_t min_value() const override { return *std::min_element(values_.begin(), values_.end()); }
  [[nodiscard]] std::uint64_t max_value() const override { return *std::max_element(values_.begin(), values_.end()); }
  [[nodiscard]] std::uint32_t num_vals() const override { return static_cast<std::uint32_t>(values_.size()); }
  void get_row_ids_for_value_range(RangeInclusive<std::uint64_t> values, RowRange rows,
                                   std::vector<std::uint32_t>& out) const override {
    // Logs the window before the default search runs, so a window without a match is recorded too.
    // The method is const, but the log is reached through a pointer and can still grow.
    log_->emplace_back(rows.start, rows.end);
    columnar::column_defaults::get_row_ids_for_value_range<std::uint64_t>(*this, values, rows, out);
  }

 private:
  std::vector<std::uint64_t> values_;
  std::shared_ptr<std::vector<Window>> log_;
};

// The log is shared with the values inside the column, so a test sees each search as soon as the
// doc set makes it.
struct Recorded {
  Column<std::uint64_t> column;
  std::shared_ptr<std::vector<Window>> windows;
};

Recorded full_column(std::vector<std::uint64_t> values) {
  auto log = std::make_shared<std::vector<Window>>();
  auto column_values = std::make_shared<const RecordingValues>(std::move(values), log);
  // With a full index the row numbers are the document ids, which lets the tests read logged
  // windows as document ranges.
  return {Column<std::uint64_t>(ColumnIndex(ColumnIndex::Full{}), std::move(column_values)), log};
}

// Starts from doc() and not from advance(), because a new doc set already stands on its first
// match; advancing first would lose it.
std::vector<DocId> drain(RangeDocSet<std::uint64_t>& docset) {
  std::vector<DocId> docs;
  for (DocId d = docset.doc(); d != TERMINATED; d = docset.advance()) docs.push_back(d);
  return docs;
}

TEST(RangeDocSet, RangeOutsideTheColumnReadsNothing) {
  // The values span 5 to 10: the first range lies above them, the second below. The third lies
  // inside the span but is reversed, so it must be found empty by its own bounds.
  for (const RangeInclusive<std::uint64_t> range : {RangeInclusive<std::uint64_t>{11, 20}, {0, 4}, {7, 6}}) {
    Recorded c = full_column({5, 7, 10});
    RangeDocSet<std::uint64_t> docset(range, c.column);
    EXPECT_EQ(docset.doc(), TERMINATED);
    EXPECT_EQ(docset.advance(), TERMINATED);
    EXPECT_TRUE(c.windows->empty());
  }
}

TEST(RangeDocSet, LoneLateMatchWidensEachEmptyWindow) {
  std::vector<std::uint64_t> values(1000, 1);
  values[900] = 2;
  Recorded c = full_column(values);
  RangeDocSet<std::uint64_t> docset({2, 2}, c.column);
  EXPECT_EQ(docset.doc(), 900u);
  // Widths go 128, 256, 512, and the next window, starting at 896, would be 1024 wide but is cut
  // at the column's 1000 documents. Document 900 falls into that last window.
  EXPECT_EQ(*c.windows, (std::vector<Window>{{0, 128}, {128, 384}, {384, 896}, {896, 1000}}));
  EXPECT_EQ(docset.advance(), TERMINATED);
  // The last window already reached the end of the column, so the advance past 900 needs no
  // further search.
  EXPECT_EQ(c.windows->size(), 4u);
}

TEST(RangeDocSet, WindowsDoubleAfterMatchesUpToTheCap) {
  Recorded c = full_column(std::vector<std::uint64_t>(1'000'000, 3));
  RangeDocSet<std::uint64_t> docset({3, 3}, c.column);
  EXPECT_EQ(drain(docset).size(), 1'000'000u);
  std::vector<std::uint32_t> widths;
  for (const auto& [start, end] : *c.windows) widths.push_back(end - start);
  // Guards the slice of the first four widths below, which would run past the end of a shorter
  // log.
  ASSERT_GE(widths.size(), 12u);
  EXPECT_EQ((std::vector<std::uint32_t>(widths.begin(), widths.begin() + 4)),
            (std::vector<std::uint32_t>{128, 256, 512, 1024}));
  // Doubling from 128 reaches 65,536; the next step would be 131,072, so the cap of 100,000 takes
  // over.
  EXPECT_EQ(*std::max_element(widths.begin(), widths.end()), 100'000u);
  EXPECT_EQ(c.windows->back().second, 1'000'000u);
}

TEST(RangeDocSet, FarSeekResetsTheWidthAndStartsAtTheTarget) {
  Recorded c = full_column(std::vector<std::uint64_t>(5000, 1));
  RangeDocSet<std::uint64_t> docset({0, 1}, c.column);
  EXPECT_EQ(docset.seek(130), 130u);  // first seek: back to 128 wide
  EXPECT_EQ(docset.seek(200), 200u);  // near: keeps the doubled width
  // The next window's width is 256: the one opened at 130 was 128 wide, and the seek to 200 stayed
  // inside it without a search.
  EXPECT_EQ(docset.fetch_horizon(), 256u);
  EXPECT_EQ(docset.seek(1200), 1200u);  // 1000 ahead: 128 again, from the target
  EXPECT_EQ(*c.windows, (std::vector<Window>{{0, 128}, {130, 258}, {1200, 1328}}));
  // Walks through the rest of the window that ends before 1328. The next advance has to open a new
  // one, doubled to 256, hence 1328 to 1584.
  for (DocId d = 1200; d < 1327; ++d) ASSERT_EQ(docset.advance(), d + 1);
  EXPECT_EQ(docset.advance(), 1328u);
  EXPECT_EQ(c.windows->back(), (Window{1328, 1584}));
  EXPECT_EQ(docset.seek(4999), 4999u);
  EXPECT_EQ(docset.advance(), TERMINATED);
  // Seeking to the end marker stays valid once the set is exhausted.
  EXPECT_EQ(docset.seek(TERMINATED), TERMINATED);
}

TEST(RangeDocSet, SeekBeyondTheColumnTerminates) {
  Recorded c = full_column({1, 2, 3});
  RangeDocSet<std::uint64_t> docset({2, 3}, c.column);
  EXPECT_EQ(docset.doc(), 1u);
  // The documents are 0 to 2, so 3 is the first target past the column.
  EXPECT_EQ(docset.seek(3), TERMINATED);
  EXPECT_EQ(docset.doc(), TERMINATED);
}

TEST(RangeDocSet, SizeHintAndCostFollowTheColumnNotTheRange) {
  Recorded c = full_column(std::vector<std::uint64_t>(95, 4));
  const RangeDocSet<std::uint64_t> docset({4, 4}, c.column);
  // All 95 documents match, yet the hint is 9: it is an estimate, and callers can't use it as a
  // count or as an upper limit.
  EXPECT_EQ(docset.size_hint(), 9u);
  EXPECT_EQ(docset.cost(), 76u);
}

}  // namespace
}  // namespace tessary::query::range_docset_test
