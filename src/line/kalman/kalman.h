// Motion model of one tracked object, and the track record that carries it.
//
// A Filter is a constant-velocity Kalman filter over the centre and size of a
// box: state (cx, cy, w, h, vcx, vcy, vw, vh), one time step per tracker
// update. A Tracker is one track: its id (given by the tracker that owns it,
// bytetrack::TrackIDs), its own filter and
// the counters the ByteTrack tracker reads to decide when a track is matched,
// lost, confirmed or dropped.
//
// All arithmetic is in double precision, all vectors and matrices are
// fixed-size std::arrays held by value: Predict, Update and inv4x4 never
// allocate. Nothing here reports errors or fails; NaN or infinite inputs
// propagate into the state unchecked.
//
// Threads: Filter and Tracker are plain values without internal locking; one
// thread at a time may use a given instance. Nothing here is process-wide.
#pragma once

#include <array>
#include <cstdint>

#include "shared/common/box.h"

namespace kalman {

using Vec4 = std::array<double, 4>;
using Vec8 = std::array<double, 8>;
using Mat4 = std::array<std::array<double, 4>, 4>;    // 4 x 4, row-major
using Mat8 = std::array<std::array<double, 8>, 8>;    // 8 x 8, row-major
using Mat4x8 = std::array<std::array<double, 8>, 4>;  // 4 rows, 8 columns
using Mat8x4 = std::array<std::array<double, 4>, 8>;  // 8 rows, 4 columns

// Constant-velocity Kalman filter. X is the state (cx, cy, w, h, then their
// velocities in pixels per update), P its covariance.
struct Filter {
  Vec8 X{};
  Mat8 P{};

  // One time step: X <- F X, P <- F P F^T + Q, with the process noise Q taken
  // from the width X[2] and height X[3] before the step (standard deviations
  // w/20, h/20 for position and size, w/160, h/160 for the velocities).
  void Predict();

  // Corrects the state with a measurement z = (cx, cy, w, h). The measurement
  // noise comes from z's own w and h (standard deviation w/20, h/20); the
  // covariance is updated in the Joseph form. A zero-size z gives zero
  // measurement noise; the correction still completes.
  void Update(const Vec4& z);
};

// A filter with X all zero and P = 10 * I.
[[nodiscard]] Filter NewFilter();

// The measurement of a box: (cx, cy, w, h), nothing clamped (x2 < x1 gives a
// negative width).
[[nodiscard]] Vec4 ToMeasurement(const common::Box& box);

// One track. Counters are in tracker updates.
struct Tracker {
  int64_t ID = 0;            // from the owning tracker's sequence, 1 upwards
  kalman::Filter Filter;     // the track's own filter, never shared
  int64_t TimeSinceUpd = 0;  // predictions since the last correction
  int64_t Hits = 0;          // corrections, counting the creating detection
  int64_t HitStreak = 0;     // corrections in a row (reset by the tracker)
  int64_t Age = 0;           // predictions since creation

  // Guards the width (a width velocity that would make the width non-positive
  // is set to 0; the height has no such guard), predicts the filter, then
  // Age += 1 and TimeSinceUpd += 1.
  void Predict();

  // TimeSinceUpd = 0, Hits += 1, HitStreak += 1, then corrects the filter
  // with the measurement of bbox.
  void Update(const common::Box& bbox);

  // The box of the current state, (cx - w/2, cy - h/2, cx + w/2, cy + h/2);
  // not clamped, so a negative width gives x2 < x1.
  [[nodiscard]] common::Box GetState() const;

  // The current (predicted or corrected) centre x, X[0].
  [[nodiscard]] double GetCX() const;
};

// The highest track id: 2^53 - 1, the largest integer that a JSON reader
// using doubles keeps exactly, and the largest id the state file's reader
// takes (batchstore::kMaxEventID, held equal where the two meet). At a new
// track every microsecond a sequence needs 285 years to get there.
inline constexpr int64_t kMaxTrackID = (int64_t{1} << 53) - 1;

// A track with the given id for bbox: X from its measurement with zero
// velocities, P = 10 * I, Hits 1 and the other counters 0.
[[nodiscard]] Tracker NewTracker(const common::Box& bbox, int64_t id);

// Inverse of a 4 x 4 matrix by Gauss-Jordan elimination with complete
// pivoting. Never fails: a pivot below 1e-12 in magnitude is replaced by
// +1e-12, so a singular input gives a large but finite result (the zero
// matrix gives 1e12 * I).
[[nodiscard]] Mat4 inv4x4(Mat4 a);

// Fixed-size matrix helpers: the model's products written out in full, each
// returning a new array, sums over k = 0, 1, ... in order. Filter::Predict and
// Filter::Update skip the terms that multiply by the exact zeros and ones of
// F and H and give, for finite values, the same numbers as these products.
[[nodiscard]] Vec8 mul8x8_8x1(const Mat8& a, const Vec8& x);
[[nodiscard]] Mat8 mul8x8_8x8(const Mat8& a, const Mat8& b);
[[nodiscard]] Mat4x8 mul4x8_8x8(const Mat4x8& a, const Mat8& b);
[[nodiscard]] Mat4 mul4x8_8x4(const Mat4x8& a, const Mat8x4& b);
[[nodiscard]] Mat8x4 mul8x8_8x4(const Mat8& a, const Mat8x4& b);
[[nodiscard]] Mat8x4 mul8x4_4x4(const Mat8x4& a, const Mat4& b);
[[nodiscard]] Mat8 mul8x4_4x8(const Mat8x4& a, const Mat4x8& b);
[[nodiscard]] Mat8 transpose8(const Mat8& a);
[[nodiscard]] Mat8x4 transpose4x8(const Mat4x8& a);
[[nodiscard]] Mat4x8 transpose8x4(const Mat8x4& a);
[[nodiscard]] Mat8 add8x8(const Mat8& a, const Mat8& b);
[[nodiscard]] Mat4 add4x4(const Mat4& a, const Mat4& b);
[[nodiscard]] double dot8(const Vec8& a, const Vec8& b);

}  // namespace kalman
