// Camera disturbances of the conveyor scene: what happens to a camera at a
// line. For a stretch of the video the picture is shifted by a few pixels
// (the camera knocked), rotated about its centre, blurred (a splashed or
// fogged lens), darkened (a lamp out) or covered in part (a lid, a hand, a
// bag over the lens); before and after it the view is as it was.
//
//   conveyor --out v.mp4 --disturb shift --disturb-amount 12 --disturb-from 6 --disturb-to 14
#pragma once

#include <opencv2/core.hpp>
#include <optional>
#include <string>

namespace conveyor {

struct Disturbance {
  std::string kind;      // "shift", "rotate", "blur", "darken", "cover"; empty: none
  double amount = 0;     // 0: the kind's default (see DefaultAmount)
  double fromSec = 0;    // the disturbance lasts from this time of the video
  double toSec = 1e300;  // to this one
};

// The kinds, for messages: "shift, rotate, blur, darken, cover".
[[nodiscard]] const char* DisturbanceKinds();

// The default amount of a kind: shift 12 px, rotate 3 degrees, blur sigma
// 4 px, darken to 45 % of the light, cover 45 % of the picture (from the
// left); nullopt for an unknown kind.
[[nodiscard]] std::optional<double> DefaultAmount(const std::string& kind);

// Applies the disturbance to frame `index` of a video at `fps` in place
// (nothing outside its stretch or without a kind).
void ApplyDisturbance(const Disturbance& d, int index, double fps, cv::Mat& frame);

}  // namespace conveyor
