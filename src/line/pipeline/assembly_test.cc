// The detector's settings as counter and counter tune both build them.
#include "line/pipeline/assembly.h"

#include <gtest/gtest.h>

#include "shared/settings/settings.h"

namespace pipeline {
namespace {

// Goes through LoadFrom with text values, so parsing and mapping are checked together, from the
// setting's name to the detector's field.
TEST(AssemblyTest, DetectorSettingsCarryTheModelAndBoundTheInferenceThreads) {
  struct Case {
    const char* threads;
    int expected;
  };
  // Both ends of the clamp are covered: -2 rises to 0, 256 is the bound itself and passes
  // unchanged, and 100000 falls to it. A change of the declared maximum must be repeated here.
  const Case cases[] = {{"", 0}, {"3", 3}, {"-2", 0}, {"256", 256}, {"100000", 256}};
  for (const Case& c : cases) {
    const config::Config cfg =
        config::LoadFrom(settings::LookupIn({{"MODEL_PATH", "/models/line.onnx"},
                                             {"IMGSZ", "640"},
                                             {"CONF", "0.4"},
                                             {"NUM_CLASSES", "3"},
                                             {"SCORE_SIGMOID", "true"},
                                             {"INFERENCE_THREADS", c.threads}}))
            .config;
    const yolo::DetectorSettings s = DetectorSettingsOf(cfg);
    // The raw text is streamed because the cases have no names.
    EXPECT_EQ(s.inferenceThreads, c.expected) << c.threads;
    EXPECT_EQ(s.modelPath, "/models/line.onnx");
    EXPECT_EQ(s.imgSz, 640);
    EXPECT_DOUBLE_EQ(s.conf, 0.4);
    EXPECT_EQ(s.numClasses, 3);
    EXPECT_TRUE(s.scoreSigmoid);
  }
}

}  // namespace
}  // namespace pipeline
