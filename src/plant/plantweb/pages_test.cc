// The plant page's counted nouns: a count of one takes the singular, every
// other count (none, two, a large one) the plural, wherever the day page
// and the batch list put a number before "batch" or "chicken".
#include "plant/plantweb/pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plantweb {
namespace {

constexpr const char* kDate = "2027-01-04";

// A line whose every counted figure is n: its open batch, the board's own
// day total (which differs from the plant's, so that it shows), the
// verified batches and the damaged batches.
plantstore::LineRow lineCountingEverything(int64_t n) {
  plantstore::LineRow l;
  l.camera = "L1";
  l.label = "ayam";
  l.online = true;
  l.source_state = "connected";
  l.open_batch = plantstore::OpenBatchRow{7, n, std::nullopt, kDate};
  l.day_date = kDate;
  l.day_total_count = 5;
  l.day_total_batches = n;
  l.chickens = 3;
  l.damaged_batches = n;
  l.figures.verified_batches = n;
  l.figures.verified_count = 10;
  l.figures.verified_true_count = 11;
  return l;
}

TEST(PlantPageNouns, OneIsSingularEveryOtherCountPlural) {
  struct Case {
    int64_t n;
    std::vector<std::string> shown;  // texts the day page holds
    std::vector<std::string> notShown;
  } cases[] = {
      {0,
       {"#7, 0 chickens", "5 in 0 batches"},
       {"0 chicken<", "0 batch<", "batch(es)", "verified"}},
      {1,
       {"#7, 1 chicken<", "5 in 1 batch<", "11 in 1 batch (counted 10)", "1 batch not counted"},
       {"1 chickens", "1 batches", "batch(es)"}},
      {2,
       {"#7, 2 chickens", "5 in 2 batches", "11 in 2 batches (counted 10)",
        "2 batches not counted"},
       {"2 chicken<", "2 batch<", "2 batch ", "batch(es)"}},
      {1234567,
       {"#7, 1234567 chickens", "5 in 1234567 batches", "in 1,234,567 batches (counted 10)",
        "1,234,567 batches not counted"},
       {"batch(es)", "7 batch<", "7 batch "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string page = PlantPage(PlantView{kDate, true, {lineCountingEverything(c.n)}});
    for (const std::string& text : c.shown) {
      EXPECT_NE(page.find(text), std::string::npos) << text;
    }
    for (const std::string& text : c.notShown) {
      EXPECT_EQ(page.find(text), std::string::npos) << text;
    }
  }
}

TEST(PlantPageNouns, TheBatchListHeadingCountsBatchesAndChickens) {
  const auto batch = [](int64_t number, int64_t count) {
    plantstore::BatchRow b;
    b.camera = "L1";
    b.counting_date = kDate;
    b.batch_number = number;
    b.count = count;
    return b;
  };
  struct Case {
    std::vector<plantstore::BatchRow> batches;
    std::string heading;
  } cases[] = {
      {{}, "<h2>0 batches, 0 chickens</h2>"},
      {{batch(1, 1)}, "<h2>1 batch, 1 chicken</h2>"},
      {{batch(1, 0)}, "<h2>1 batch, 0 chickens</h2>"},
      {{batch(1, 1), batch(2, 1)}, "<h2>2 batches, 2 chickens</h2>"},
      {{batch(1, 1234566), batch(2, 1)}, "<h2>2 batches, 1234567 chickens</h2>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    BatchListView view;
    view.date = kDate;
    view.batches = c.batches;
    EXPECT_NE(BatchListPage(view).find(c.heading), std::string::npos);
  }
}

}  // namespace
}  // namespace plantweb
