// Stage timers around the two halves of detection that the frame loop
// cannot see: the letterbox and the model run, both called from inside
// yolo::Detector::Detect. The counter_stages binary links with
// --wrap=<symbol> for both, so every call from the detector lands here,
// is timed as its own stage and goes on to the real function. What is left
// of Detect is timed as decoding and suppression.
//
// The names are the Itanium-mangled names of
//   const cv::Mat& yolo::letterboxInto(const cv::Mat&, int, const LetterboxGeometry&,
//                                      LetterboxBuffers&)
//   Result<...> rknn::Context::InferenceRGB(std::span<const std::uint8_t>)
// (a member function is called like a free one with `this` first); a
// changed signature fails the link of this binary, not the service.
#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "line/pipeline/stage_timers.h"
#include "line/rknn/rknn.h"
#include "line/yolo/letterbox.h"
#include "shared/common/error.h"

using Outputs = common::Result<std::vector<std::vector<float>>>;

extern "C" {

const cv::Mat&
__real__ZN4yolo13letterboxIntoERKN2cv3MatEiRKNS_17LetterboxGeometryERNS_16LetterboxBuffersE(
    const cv::Mat& bgr, int imgSz, const yolo::LetterboxGeometry& geometry,
    yolo::LetterboxBuffers& buffers);

const cv::Mat&
__wrap__ZN4yolo13letterboxIntoERKN2cv3MatEiRKNS_17LetterboxGeometryERNS_16LetterboxBuffersE(
    const cv::Mat& bgr, int imgSz, const yolo::LetterboxGeometry& geometry,
    yolo::LetterboxBuffers& buffers) {
  PIPELINE_STAGE(kLetterbox);
  return __real__ZN4yolo13letterboxIntoERKN2cv3MatEiRKNS_17LetterboxGeometryERNS_16LetterboxBuffersE(
      bgr, imgSz, geometry, buffers);
}

Outputs __real__ZN4rknn7Context12InferenceRGBESt4spanIKhLm18446744073709551615EE(
    rknn::Context* self, std::span<const std::uint8_t> input);

Outputs __wrap__ZN4rknn7Context12InferenceRGBESt4spanIKhLm18446744073709551615EE(
    rknn::Context* self, std::span<const std::uint8_t> input) {
  PIPELINE_STAGE(kModelRun);
  return __real__ZN4rknn7Context12InferenceRGBESt4spanIKhLm18446744073709551615EE(self, input);
}

}  // extern "C"
