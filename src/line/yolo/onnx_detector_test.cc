// The detector with the ONNX runner against the detector with the stand-in
// runtime, on the same frames: the generated ONNX models
// (tests/onnx/colour_marker_onnx.py) find the colour markers with real
// layers run by OpenCV's DNN module, and the detector's letterbox, decoding
// (YOLOv8's attribute-major output, YOLOv5's objectness) and suppression
// must turn their outputs into the stand-in's detections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "generator/scene.h"
#include "line/yolo/yolo.h"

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

// Frames of the conveyor scenes the end-to-end tests use, some through a
// lossy JPEG round trip or the video's 4:2:0 colour (a quarter of the
// colour samples) so that the markers' edges are ragged. Few frames, for
// the emulated ARM64 run; one run of consecutive frames shows the first
// chicken entering at the frame's edge:
// slivers of a few pixels that the stand-in keeps or drops by their pixel
// count (min_area).
std::vector<cv::Mat> sceneFrames() {
  std::vector<cv::Mat> frames;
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
  for (const auto& size : sizes) {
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
      frames.push_back(frame);
    }
  }
  return frames;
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
  const std::vector<cv::Mat> frames = sceneFrames();
  ASSERT_GT(frames.size(), 20u);
  std::size_t seen = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    auto want = standIn->Detect(frames[f]);
    ASSERT_TRUE(want.has_value()) << want.error().message;
    seen += want->size();
    for (Detector* onnx : {v8.get(), v5.get()}) {
      auto got = onnx->Detect(frames[f]);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      expectSameDetections(*want, *got, static_cast<int>(f));
    }
  }
  EXPECT_GT(seen, frames.size());  // the frames do hold markers of both kinds
}

TEST(OnnxDetector, TheFilesInputSizeWinsOverImgszAndIsSaidOnce) {
  // The 640 model with IMGSZ 320: run at 640, boxes as the stand-in's at 640.
  auto onnx = detector(kModels + "/colour_markers_v8_640.onnx", 320);
  auto standIn = detector(kStandIn, 640);
  ASSERT_TRUE(onnx && standIn);
  EXPECT_EQ(onnx->inputSize(), 640);
  ASSERT_EQ(onnx->startupNotes().size(), 2u);
  EXPECT_EQ(onnx->startupNotes()[0],
            "ONNX model: YOLOv8 output 1x6x409600 | 2 classes: 0 chicken, 1 cutting_board | "
            "input 640 | threads 2");
  EXPECT_EQ(onnx->startupNotes()[1], "ONNX model: its input is 640x640; IMGSZ 320 is not used");
  const std::vector<cv::Mat> frames = sceneFrames();
  for (std::size_t f = 0; f < frames.size(); f += 11) {
    auto want = standIn->Detect(frames[f]);
    auto got = onnx->Detect(frames[f]);
    ASSERT_TRUE(want && got);
    expectSameDetections(*want, *got, static_cast<int>(f));
  }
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
