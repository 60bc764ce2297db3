#include "kalman/kalman.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

namespace kalman {
namespace {

// The last id issued; 0 at process start. Shared by every tracker instance.
std::atomic<int64_t> nextID{0};

// Noise scale factors: standard deviation per pixel of width or height.
constexpr double kStdWeightPosition = 1.0 / 20;   // 0.05
constexpr double kStdWeightVelocity = 1.0 / 160;  // 0.00625
constexpr double kInitialVariance = 10;
// Smallest pivot magnitude inv4x4 divides by.
constexpr double kPivotFloor = 1e-12;

Mat8 identity8() {
  Mat8 m{};
  for (int i = 0; i < 8; ++i) m[i][i] = 1;
  return m;
}

// F: one time step adds each velocity to its quantity.
Mat8 makeMotionMat() {
  Mat8 f = identity8();
  for (int i = 0; i < 4; ++i) f[i][i + 4] = 1;
  return f;
}

// H: picks (cx, cy, w, h) out of the state.
Mat4x8 makeUpdateMat() {
  Mat4x8 h{};
  for (int i = 0; i < 4; ++i) h[i][i] = 1;
  return h;
}

const Mat8 motionMat = makeMotionMat();
const Mat8 motionMatT = transpose8(motionMat);
const Mat4x8 updateMat = makeUpdateMat();
const Mat8x4 updateMatT = transpose4x8(updateMat);
const Mat8 identity = identity8();

// Q from the width and height of the state before the step.
Mat8 processNoise(double w, double h) {
  const Vec8 std = {kStdWeightPosition * w, kStdWeightPosition * h,
                    kStdWeightPosition * w, kStdWeightPosition * h,
                    kStdWeightVelocity * w, kStdWeightVelocity * h,
                    kStdWeightVelocity * w, kStdWeightVelocity * h};
  Mat8 q{};
  for (int i = 0; i < 8; ++i) q[i][i] = std[i] * std[i];
  return q;
}

// R from the width and height of the measured box.
Mat4 measurementNoise(double w, double h) {
  const Vec4 std = {kStdWeightPosition * w, kStdWeightPosition * h,
                    kStdWeightPosition * w, kStdWeightPosition * h};
  Mat4 r{};
  for (int i = 0; i < 4; ++i) r[i][i] = std[i] * std[i];
  return r;
}

}  // namespace

// ---- Filter ----

Filter NewFilter() {
  Filter f;
  for (int i = 0; i < 8; ++i) f.P[i][i] = kInitialVariance;
  return f;
}

Vec4 ToMeasurement(const common::Box& box) {
  return {(box.x1 + box.x2) * 0.5, (box.y1 + box.y2) * 0.5, box.x2 - box.x1, box.y2 - box.y1};
}

void Filter::Predict() {
  const Mat8 q = processNoise(X[2], X[3]);
  X = mul8x8_8x1(motionMat, X);
  P = add8x8(mul8x8_8x8(mul8x8_8x8(motionMat, P), motionMatT), q);
}

void Filter::Update(const Vec4& z) {
  // 1. Measurement noise from the measured size.
  const Mat4 r = measurementNoise(z[2], z[3]);
  // 2. Innovation covariance S = H P H^T + R and its inverse.
  const Mat4 s = add4x4(mul4x8_8x4(mul4x8_8x8(updateMat, P), updateMatT), r);
  const Mat4 sinv = inv4x4(s);
  // 3. Gain K = P H^T S^-1.
  const Mat8x4 k = mul8x4_4x4(mul8x8_8x4(P, updateMatT), sinv);
  // 4. Innovation y = z - H X.
  Vec4 y;
  for (int i = 0; i < 4; ++i) y[i] = z[i] - dot8(updateMat[i], X);
  // 5. State X <- X + K y.
  for (int i = 0; i < 8; ++i) {
    double ky = 0;
    for (int j = 0; j < 4; ++j) ky += k[i][j] * y[j];
    X[i] += ky;
  }
  // 6. Covariance, Joseph form: (I - K H) P (I - K H)^T + K R K^T.
  Mat8 ikh = mul8x4_4x8(k, updateMat);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) ikh[i][j] = identity[i][j] - ikh[i][j];
  }
  const Mat8 kept = mul8x8_8x8(mul8x8_8x8(ikh, P), transpose8(ikh));
  const Mat8 noise = mul8x4_4x8(mul8x4_4x4(k, r), transpose8x4(k));
  P = add8x8(kept, noise);
}

// ---- Tracker ----

Tracker NewTracker(const common::Box& bbox) {
  Tracker t;
  t.ID = nextID.fetch_add(1, std::memory_order_relaxed) + 1;
  t.Filter = NewFilter();
  const Vec4 z = ToMeasurement(bbox);
  for (int i = 0; i < 4; ++i) t.Filter.X[i] = z[i];
  t.Hits = 1;
  return t;
}

void Tracker::Predict() {
  Vec8& x = Filter.X;
  if (x[6] + x[2] <= 0) x[6] = 0;
  Filter.Predict();
  Age += 1;
  TimeSinceUpd += 1;
}

void Tracker::Update(const common::Box& bbox) {
  TimeSinceUpd = 0;
  Hits += 1;
  HitStreak += 1;
  Filter.Update(ToMeasurement(bbox));
}

common::Box Tracker::GetState() const {
  const Vec8& x = Filter.X;
  return {x[0] - x[2] * 0.5, x[1] - x[3] * 0.5, x[0] + x[2] * 0.5, x[1] + x[3] * 0.5};
}

double Tracker::GetCX() const { return Filter.X[0]; }

// ---- Id sequence ----

void ReserveIDsThrough(int64_t id) {
  // The sequence holds the last id issued; keep one id free above it.
  const int64_t target = std::min(id, std::numeric_limits<int64_t>::max() - 1);
  int64_t current = nextID.load(std::memory_order_relaxed);
  while (current < target &&
         !nextID.compare_exchange_weak(current, target, std::memory_order_relaxed)) {
  }
}

int64_t PeekNextID() { return nextID.load(std::memory_order_relaxed) + 1; }

// ---- Inversion ----

Mat4 inv4x4(Mat4 m) {
  // Logical row/column i lives at physical row row[i], column col[i]; rows
  // are never moved, only these lists are exchanged.
  std::array<int, 4> row = {0, 1, 2, 3};
  std::array<int, 4> col = {0, 1, 2, 3};
  for (int i = 0; i < 4; ++i) {
    // 1. Pivot search over the logical block [i..3] x [i..3]; only a strictly
    //    larger magnitude replaces the candidate, so the first maximum wins.
    int pr = i;
    int pc = i;
    double best = std::fabs(m[row[i]][col[i]]);
    for (int r = i; r < 4; ++r) {
      for (int c = i; c < 4; ++c) {
        const double v = std::fabs(m[row[r]][col[c]]);
        if (v > best) {
          best = v;
          pr = r;
          pc = c;
        }
      }
    }
    // 2. Bring the pivot to logical (i, i).
    std::swap(row[i], row[pr]);
    std::swap(col[i], col[pc]);
    // 3. Floor the pivot so every division stays finite.
    const int pivotRow = row[i];
    const int pivotCol = col[i];
    double pivot = m[pivotRow][pivotCol];
    if (std::fabs(pivot) < kPivotFloor) pivot = kPivotFloor;
    // 4. Normalise the pivot row; its pivot cell becomes the inverse's cell.
    m[pivotRow][pivotCol] = 1;
    for (int j = 0; j < 4; ++j) m[pivotRow][j] /= pivot;
    // 5. Eliminate the pivot column from every other row.
    for (int r = 0; r < 4; ++r) {
      if (r == i) continue;
      const int physRow = row[r];
      const double f = m[physRow][pivotCol];
      m[physRow][pivotCol] = 0;
      for (int j = 0; j < 4; ++j) m[physRow][j] -= m[pivotRow][j] * f;
    }
  }
  // Read back through both index lists.
  Mat4 result{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) result[col[i]][row[j]] = m[row[i]][col[j]];
  }
  return result;
}

// ---- Matrix helpers ----

Vec8 mul8x8_8x1(const Mat8& a, const Vec8& x) {
  Vec8 out{};
  for (int i = 0; i < 8; ++i) out[i] = dot8(a[i], x);
  return out;
}

Mat8 mul8x8_8x8(const Mat8& a, const Mat8& b) {
  Mat8 out{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      double sum = 0;
      for (int k = 0; k < 8; ++k) sum += a[i][k] * b[k][j];
      out[i][j] = sum;
    }
  }
  return out;
}

Mat4x8 mul4x8_8x8(const Mat4x8& a, const Mat8& b) {
  Mat4x8 out{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) {
      double sum = 0;
      for (int k = 0; k < 8; ++k) sum += a[i][k] * b[k][j];
      out[i][j] = sum;
    }
  }
  return out;
}

Mat4 mul4x8_8x4(const Mat4x8& a, const Mat8x4& b) {
  Mat4 out{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 8; ++k) sum += a[i][k] * b[k][j];
      out[i][j] = sum;
    }
  }
  return out;
}

Mat8x4 mul8x8_8x4(const Mat8& a, const Mat8x4& b) {
  Mat8x4 out{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 8; ++k) sum += a[i][k] * b[k][j];
      out[i][j] = sum;
    }
  }
  return out;
}

Mat8x4 mul8x4_4x4(const Mat8x4& a, const Mat4& b) {
  Mat8x4 out{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[i][k] * b[k][j];
      out[i][j] = sum;
    }
  }
  return out;
}

Mat8 mul8x4_4x8(const Mat8x4& a, const Mat4x8& b) {
  Mat8 out{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[i][k] * b[k][j];
      out[i][j] = sum;
    }
  }
  return out;
}

Mat8 transpose8(const Mat8& a) {
  Mat8 out{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) out[j][i] = a[i][j];
  }
  return out;
}

Mat8x4 transpose4x8(const Mat4x8& a) {
  Mat8x4 out{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) out[j][i] = a[i][j];
  }
  return out;
}

Mat4x8 transpose8x4(const Mat8x4& a) {
  Mat4x8 out{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[j][i] = a[i][j];
  }
  return out;
}

Mat8 add8x8(const Mat8& a, const Mat8& b) {
  Mat8 out{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) out[i][j] = a[i][j] + b[i][j];
  }
  return out;
}

Mat4 add4x4(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[i][j] = a[i][j] + b[i][j];
  }
  return out;
}

double dot8(const Vec8& a, const Vec8& b) {
  double sum = 0;
  for (int i = 0; i < 8; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace kalman
