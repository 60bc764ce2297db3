/*
 * Runs CsvTextField over a table of texts and the exact fields they must become.
 */
#include "shared/web_edges/escape.h"

#include <gtest/gtest.h>

namespace web {
namespace {

// "\r=1" shows both steps at work: the apostrophe goes in front, and the carriage return, being a
// line end, still brings the quotes.
TEST(CsvTextField, AFormulaIsNeutralisedAndQuotingStays) {
  struct Case {
    const char* text;
    const char* field;
  } cases[] = {
      {"CC1", "CC1"},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"\r=1", "\"'\r=1\""},
      {"a=b", "a=b"},
      {"Line 1, A", "\"Line 1, A\""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CsvTextField(c.text), c.field) << c.text;
  }
}

}  // namespace
}  // namespace web
