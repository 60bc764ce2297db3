/*
 * Table-driven checks of the name mapping and of the split. Each made-up detection is recognised
 * by its x, which one helper sets and another reads back, so the order within a class can be
 * compared as a plain list of numbers.
 */
#include "line/pipeline/classes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pipeline {
namespace {

TEST(ClassesTest, NamesMapToTheModelsFirstTwoClasses) {
  const struct {
    const char* name;
    const char* ayam;
    const char* talenan;
    int wantAyam;
    int wantTalenan;
  } cases[] = {
      {"default names", "ayam", "talenan", 0, 1},
      {"other names", "chicken", "board", 0, 1},
      {"equal names: the second mapping wins", "ayam", "ayam", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.ClassAyam = c.ayam;
    cfg.ClassTalenan = c.talenan;
    const ClassIndices got = ClassIndicesFrom(cfg);
    EXPECT_EQ(got.ayam, c.wantAyam);
    EXPECT_EQ(got.talenan, c.wantTalenan);
  }
}

// Only x, score and class vary; the box is 20 by 20, with y fixed from 10 to 30.
yolo::Detection detection(int cls, double x, double score) {
  yolo::Detection d;
  d.Box = common::Box{x, 10, x + 20, 30};
  d.Score = score;
  d.Class = cls;
  return d;
}

std::vector<double> xs(const ClassBoxes& b) {
  std::vector<double> out;
  for (const common::Box& box : b.boxes) {
    out.push_back(box.x1);
  }
  return out;
}

// Detections keep their order within each class, with their scores; other
// classes are dropped; with equal indices all of them are cutting boards.
TEST(ClassesTest, SplitKeepsOrderAndDropsOtherClasses) {
  // The classes interleave as 1, 0, 2, 0, 1 and no x or score repeats, so a lost, swapped or
  // misfiled detection changes an expected list.
  const std::vector<yolo::Detection> detections = {
      detection(1, 100, 0.9), detection(0, 200, 0.8), detection(2, 300, 0.7),
      detection(0, 400, 0.6), detection(1, 500, 0.5),
  };
  // With indices {1, 1}, class 0 matches neither side, so 200 and 400 are dropped along with 300.
  // With {1, 0} the two lists trade places.
  const struct {
    const char* name;
    ClassIndices classes;
    std::vector<double> ayamX, ayamScores, talenanX, talenanScores;
  } cases[] = {
      {"two classes", {0, 1}, {200, 400}, {0.8, 0.6}, {100, 500}, {0.9, 0.5}},
      {"equal indices", {1, 1}, {}, {}, {100, 500}, {0.9, 0.5}},
      {"swapped", {1, 0}, {100, 500}, {0.9, 0.5}, {200, 400}, {0.8, 0.6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByClass split = SplitByClass(detections, c.classes);
    // Exact comparison of doubles works because the values are copied, not computed.
    EXPECT_EQ(xs(split.ayam), c.ayamX);
    EXPECT_EQ(split.ayam.scores, c.ayamScores);
    EXPECT_EQ(xs(split.talenan), c.talenanX);
    EXPECT_EQ(split.talenan.scores, c.talenanScores);
  }
}

}  // namespace
}  // namespace pipeline
