// The detector with the ONNX runner against the detector with the stand-in
// runtime, on the same frames: the generated ONNX models
// (tests/onnx/colour_marker_onnx.py) find the colour markers with real
// layers run by OpenCV's DNN module, and the detector's letterbox, decoding
// (YOLOv8's attribute-major output, YOLOv5's objectness) and suppression
// must turn their outputs into the stand-in's detections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "generator/scene.h"
#include "line/yolo/yolo.h"
#include "support/testing.h"

namespace yolo {
namespace {

const std::string kModels = KORVEL_ONNX_MODEL_DIR;
const std::string kStandIn = std::string(KORVEL_TEST_DATA_DIR) + "/colour_markers.json";

std::unique_ptr<Detector> detector(const std::string& model, std::int64_t imgSz = 320) {
  DetectorSettings s;
  s.modelPath = model;
  s.imgSz = imgSz;
  s.conf = 0.3;
  s.inferenceThreads = 2;
  auto d = NewDetector(s);
  EXPECT_TRUE(d.has_value()) << model << ": " << d.error().message;
  return d ? std::move(*d) : nullptr;
}

// A frame of the conveyor scenes, with the group of frames it belongs to.
struct SceneFrame {
  cv::Mat image;
  int group;         // index into the sizes of sceneFrames
  bool consecutive;  // its group is a run of consecutive frames
};

// Frames of the conveyor scenes the end-to-end tests use, some through a
// lossy JPEG round trip or the video's 4:2:0 colour (a quarter of the
// colour samples) so that the markers' edges are ragged. One run of
// consecutive frames shows the first chicken entering at the frame's edge:
// slivers of a few pixels that the stand-in keeps or drops by their pixel
// count (min_area).
std::vector<SceneFrame> sceneFrames() {
  std::vector<SceneFrame> frames;
  const struct {
    int width, height;
    int quality;  // JPEG quality; 0: as rendered; -1: through I420 and back
    int first;    // from this frame
    int step;     // every step-th frame
    int last;     // up to this frame (0: the scene's last)
    bool basic;   // the generator's basic scene; else one with shaking pairs
  } sizes[] = {{1280, 720, 0, 0, 80, 0, false},
               {640, 360, 60, 40, 80, 0, false},
               {640, 360, -1, 11, 1, 21, true},
               {1280, 720, 75, 20, 80, 0, false},
               {960, 720, 0, 60, 80, 0, false}};
  for (int group = 0; group < static_cast<int>(std::size(sizes)); ++group) {
    const auto& size = sizes[group];
    conveyor::Options o;
    o.width = size.width;
    o.height = size.height;
    if (!size.basic) {
      o.batches = 1;
      o.chickensPerBatch = 4;
      o.sideBySideEvery = 3;
      o.jitter = 3;
    }
    auto scene = conveyor::planScene(o);
    EXPECT_TRUE(scene.has_value()) << scene.error();
    if (!scene) continue;
    const int last = size.last > 0 ? std::min(size.last, scene->frames) : scene->frames;
    for (int i = size.first; i < last; i += size.step) {
      cv::Mat frame = conveyor::renderFrame(*scene, i);
      if (size.quality < 0) {
        cv::Mat i420;
        cv::cvtColor(frame, i420, cv::COLOR_BGR2YUV_I420);
        cv::cvtColor(i420, frame, cv::COLOR_YUV2BGR_I420);
      } else if (size.quality > 0) {
        std::vector<std::uint8_t> jpeg;
        cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, size.quality});
        frame = cv::imdecode(jpeg, cv::IMREAD_COLOR);
      }
      frames.push_back({frame, group, size.step == 1});
    }
  }
  return frames;
}

// Under a cross build's emulator an ONNX inference of these models takes
// seconds (their max-pool rounds), so there the ONNX models see fewer of
// the frames, chosen by the stand-in's detections (which cost little): per
// group the frame with the most detections (crowded: suppression, both
// classes), and in the run of consecutive frames each pair across which
// the count changes (a sliver dropped by its pixel count, then kept). On
// the build's own machine every frame is compared.
std::vector<bool> framesToCompare(const std::vector<SceneFrame>& frames,
                                  const std::vector<std::size_t>& counts) {
  std::vector<bool> compare(frames.size(), support::EmulatorCommand().empty());
  std::vector<std::size_t> most;  // per group, the frame with the most detections
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const auto group = static_cast<std::size_t>(frames[f].group);
    if (most.size() <= group) most.resize(group + 1, f);
    if (counts[f] > counts[most[group]]) most[group] = f;
    const bool change = f > 0 && frames[f].consecutive && frames[f - 1].group == frames[f].group &&
                        counts[f] != counts[f - 1];
    if (change) compare[f - 1] = compare[f] = true;
  }
  for (std::size_t f : most) compare[f] = true;
  return compare;
}

// Within a frame pixel of each other: the ONNX graph's boxes are whole input
// pixels, as the stand-in's are, mapped back with the same letterbox.
void expectSameDetections(const std::vector<Detection>& want, const std::vector<Detection>& got,
                          int frame) {
  ASSERT_EQ(got.size(), want.size()) << "frame " << frame;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(frame) + ", detection " + std::to_string(i));
    EXPECT_EQ(got[i].Class, want[i].Class);
    EXPECT_NEAR(got[i].Score, want[i].Score, 1e-6);
    EXPECT_NEAR(got[i].Box.x1, want[i].Box.x1, 1.0);
    EXPECT_NEAR(got[i].Box.y1, want[i].Box.y1, 1.0);
    EXPECT_NEAR(got[i].Box.x2, want[i].Box.x2, 1.0);
    EXPECT_NEAR(got[i].Box.y2, want[i].Box.y2, 1.0);
  }
}

TEST(OnnxDetector, FindsTheStandInsDetectionsOnSceneFrames) {
  auto standIn = detector(kStandIn);
  auto v8 = detector(kModels + "/colour_markers_v8.onnx");
  auto v5 = detector(kModels + "/colour_markers_v5.onnx");
  ASSERT_TRUE(standIn && v8 && v5);
  const std::vector<SceneFrame> frames = sceneFrames();
  ASSERT_GT(frames.size(), 20u);
  std::vector<std::vector<Detection>> wanted;
  std::vector<std::size_t> counts;
  for (const SceneFrame& frame : frames) {
    auto want = standIn->Detect(frame.image);
    ASSERT_TRUE(want.has_value()) << want.error().message;
    counts.push_back(want->size());
    wanted.push_back(std::move(*want));
  }
  const std::vector<bool> compare = framesToCompare(frames, counts);
  std::size_t compared = 0, seen = 0, empty = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    if (!compare[f]) continue;
    ++compared;
    seen += counts[f];
    empty += counts[f] == 0 ? 1 : 0;
    for (Detector* onnx : {v8.get(), v5.get()}) {
      auto got = onnx->Detect(frames[f].image);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      expectSameDetections(wanted[f], *got, static_cast<int>(f));
    }
  }
  // The compared frames hold markers of both kinds, and some none at all
  // (the sliver that the pixel count drops among them).
  EXPECT_GT(seen, compared);
  EXPECT_GT(empty, 0u);
}

// The 640 model with IMGSZ 320: run at 640, boxes as the stand-in's at 640.
// A 640 inference costs four times a 320 one, so a few frames (one with
// markers under the emulator; see framesToCompare).
TEST(OnnxDetector, TheFilesInputSizeWinsOverImgszAndIsSaidOnce) {
  auto onnx = detector(kModels + "/colour_markers_v8_640.onnx", 320);
  auto standIn = detector(kStandIn, 640);
  ASSERT_TRUE(onnx && standIn);
  EXPECT_EQ(onnx->inputSize(), 640);
  ASSERT_EQ(onnx->startupNotes().size(), 2u);
  EXPECT_EQ(onnx->startupNotes()[0],
            "ONNX model: YOLOv8 output 1x6x409600 | 2 classes: 0 chicken, 1 cutting_board | "
            "input 640 | threads 2");
  EXPECT_EQ(onnx->startupNotes()[1], "ONNX model: its input is 640x640; IMGSZ 320 is not used");
  if (!support::EmulatorCommand().empty()) {
    // One 640 inference of this graph takes minutes under emulation; the
    // other architecture's inference is compared at 320 by the test above.
    return;
  }
  const std::vector<SceneFrame> frames = sceneFrames();
  std::size_t seen = 0;
  for (std::size_t f = 0; f < frames.size(); f += 11) {
    auto want = standIn->Detect(frames[f].image);
    ASSERT_TRUE(want.has_value()) << want.error().message;
    auto got = onnx->Detect(frames[f].image);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    expectSameDetections(*want, *got, static_cast<int>(f));
    seen += want->size();
  }
  EXPECT_GT(seen, 0u);  // a frame with markers among them
}

TEST(OnnxDetector, StartupNotesTellTheLayoutAndOverriddenSettings) {
  struct Case {
    const char* file;
    std::int64_t numClasses;
    std::vector<std::string> notes;
  } cases[] = {
      {"colour_markers_v8.onnx",
       2,
       {"ONNX model: YOLOv8 output 1x6x102400 | 2 classes: 0 chicken, 1 cutting_board | input "
        "320 | threads 2"}},
      {"colour_markers_v5.onnx",
       3,
       {"ONNX model: YOLOv5 output 1x102400x7 | 2 classes: 0 chicken, 1 cutting_board | input "
        "320 | threads 2",
        "ONNX model: its output holds 2 classes; NUM_CLASSES 3 is not used"}},
      {"colour_markers_nameless.onnx",
       2,
       {"ONNX model: YOLOv8 output 1x6x102400 | 2 classes (no names in the file) | input 320 | "
        "threads 2"}},
  };
  for (const Case& c : cases) {
    DetectorSettings s;
    s.modelPath = kModels + "/" + c.file;
    s.numClasses = c.numClasses;
    s.inferenceThreads = 2;
    auto d = NewDetector(s);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ((*d)->startupNotes(), c.notes);
  }
  auto npu = detector(kStandIn);
  ASSERT_TRUE(npu);
  EXPECT_TRUE(npu->startupNotes().empty());
}

TEST(OnnxDetector, ReleasedModelFailsLaterFrames) {
  auto onnx = detector(kModels + "/colour_markers_v8.onnx");
  ASSERT_TRUE(onnx);
  onnx->Release();
  auto got = onnx->Detect(cv::Mat(360, 640, CV_8UC3, cv::Scalar(90, 90, 90)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "onnx: model not loaded");
}

TEST(OnnxDetector, ModelPathsEndingInOnnxInAnyCase) {
  EXPECT_TRUE(IsOnnxModelPath("/opt/line3.onnx"));
  EXPECT_TRUE(IsOnnxModelPath("LINE3.ONNX"));
  EXPECT_FALSE(IsOnnxModelPath("/opt/yolo11n.rknn"));
  EXPECT_FALSE(IsOnnxModelPath("/opt/onnx/model.json"));
  EXPECT_FALSE(IsOnnxModelPath("onnx"));
}

}  // namespace
}  // namespace yolo
