// The plant page's HTML: the plant's day (every line's card, the plant's
// total, a chart by line), the history over a date range, the batch list of
// a day, the login form and the error page.
//
// Every text from the database is escaped for the place it goes (HTML text,
// attributes, query parameters); a board's address becomes a link only when
// it is an http or https URL. Charts are SVG drawn in page units, so their
// text keeps one size on a phone and on a wall screen. Pure functions; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plant/plantstore/reader.h"

namespace plantweb {

// What the plant's day page shows.
struct PlantView {
  std::string date;   // the counting day shown
  bool today = true;  // date is the plant's counting day
  std::vector<plantstore::LineRow> lines;
};

// The history page's query and rows.
struct HistoryView {
  std::string from;
  std::string to;
  std::string camera;                // empty: every line
  std::vector<std::string> cameras;  // for the line choice
  std::vector<plantstore::LineDayRow> days;
};

// The batch list's query and rows.
struct BatchListView {
  std::string date;
  std::string camera;  // empty: every line
  std::vector<std::string> cameras;
  std::vector<plantstore::BatchRow> batches;
  std::vector<plantstore::LineRow> lines;  // for the links to the boards' pages
};

[[nodiscard]] std::string PlantPage(const PlantView& view);
[[nodiscard]] std::string HistoryPage(const HistoryView& view);
[[nodiscard]] std::string BatchListPage(const BatchListView& view);
[[nodiscard]] std::string LoginPage(bool failed);
[[nodiscard]] std::string ErrorPage(int status, std::string_view message);

// ---- Pieces, for the tests and the pages ----
// The board's page of a line, or of one of its batches: empty when the
// board publishes no address or one that is not http(s)://.
[[nodiscard]] std::string BoardLink(const plantstore::LineRow& line);
[[nodiscard]] std::string BoardBatchLink(const std::string& webUrl, const std::string& date,
                                         int64_t batchNumber);
// text percent-encoded for a query parameter (all but A-Z a-z 0-9 - . _ ~).
[[nodiscard]] std::string QueryEscape(std::string_view text);
// "camera out 12s" for seconds of outage above 0 (at least "1s"); empty for none.
[[nodiscard]] std::string OutageMark(double seconds);

}  // namespace plantweb
