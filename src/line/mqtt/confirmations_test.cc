/*
 * Feeds Take one confirmation that mixes known, foreign and wrongly typed entries, then a repeat
 * and malformed payloads, checking the freed rows and the count still waiting.
 */
#include "line/mqtt/confirmations.h"

#include <gtest/gtest.h>

namespace mqtt {
namespace {

TEST(Confirmations, FreeOnlyTheRowsThisBoardSentAndSayWhatWasRefused) {
  Confirmations c;
  c.Sent("db/CC1/ayam/2024-03-10/1", {11, false});
  c.Sent("db/CC1/ayam/2024-03-10/2", {12, false});
  c.Sent("CC1/ayam/2024-03-10/1/verdict-4", {3, true});
  c.Sent("db/CC1/ayam/2024-03-10/3", {13, false});

  // The number 7 and the bare string under "refused" are skipped one by one; neither makes the
  // payload malformed.
  auto out = c.Take(R"({"stored":["db/CC1/ayam/2024-03-10/2","someone else's",7,)"
                    R"("CC1/ayam/2024-03-10/1/verdict-4"],)"
                    R"("refused":[{"event_id":"db/CC1/ayam/2024-03-10/3","reason":"bad"},)"
                    R"({"event_id":"unknown","reason":"x"},"not an object"]})");
  ASSERT_FALSE(out.malformed);
  ASSERT_EQ(out.confirmed.size(), 2u);
  EXPECT_EQ(out.confirmed[0].rowID, 12);
  EXPECT_FALSE(out.confirmed[0].verdict);
  EXPECT_EQ(out.confirmed[1].rowID, 3);
  EXPECT_TRUE(out.confirmed[1].verdict);
  ASSERT_EQ(out.refused.size(), 1u);
  EXPECT_EQ(out.refused[0].rowID, 13);
  EXPECT_EQ(out.refusedLines, std::vector<std::string>{"db/CC1/ayam/2024-03-10/3: bad"});
  // Four rows were noted, two confirmed and one refused: 4 - 2 - 1 = 1.
  EXPECT_EQ(c.Waiting(), 1u) << "batch 1 waits on";

  // A confirmation again (a repeat) or of another board frees nothing more.
  EXPECT_TRUE(c.Take(R"({"stored":["db/CC1/ayam/2024-03-10/2"]})").confirmed.empty());
  // "[1,2]" and "null" are valid JSON but not objects, so they count as malformed too.
  for (const char* bad : {"", "not json", "[1,2]", "null"}) {
    EXPECT_TRUE(c.Take(bad).malformed) << bad;
  }
  EXPECT_EQ(c.Waiting(), 1u);
}

}  // namespace
}  // namespace mqtt
