#include "line/kalman/kalman.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kalman {
namespace {

// Noise scale factors: standard deviation per pixel of width or height.
constexpr double kStdWeightPosition = 1.0 / 20;   // 0.05
constexpr double kStdWeightVelocity = 1.0 / 160;  // 0.00625
constexpr double kInitialVariance = 10;
// Smallest pivot magnitude inv4x4 divides by.
constexpr double kPivotFloor = 1e-12;

// The model's fixed matrices are F (motion: the identity plus a 1 at (i, i+4)
// for i < 4, so one step adds each velocity to its quantity) and H
// (observation: the 4 x 4 identity followed by four zero columns). The filter
// steps below apply them through their structure: every product skips only
// terms that multiply by an exact 0 or 1 and keeps the order of the remaining
// sums, so for finite values the results are those of the full products
// with the helpers further down (apart from the sign of zero entries).

// Diagonal of Q from the width and height of the state before the step.
Vec8 processNoise(double w, double h) {
  const Vec8 std = {kStdWeightPosition * w, kStdWeightPosition * h, kStdWeightPosition * w,
                    kStdWeightPosition * h, kStdWeightVelocity * w, kStdWeightVelocity * h,
                    kStdWeightVelocity * w, kStdWeightVelocity * h};
  Vec8 q;
  for (int i = 0; i < 8; ++i) q[i] = std[i] * std[i];
  return q;
}

// Diagonal of R from the width and height of the measured box.
Vec4 measurementNoise(double w, double h) {
  const Vec4 std = {kStdWeightPosition * w, kStdWeightPosition * h, kStdWeightPosition * w,
                    kStdWeightPosition * h};
  Vec4 r;
  for (int i = 0; i < 4; ++i) r[i] = std[i] * std[i];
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
  // 1. Process noise from the size before the step.
  const Vec8 q = processNoise(X[2], X[3]);
  // 2. X <- F X: each quantity moves by its velocity.
  for (int i = 0; i < 4; ++i) X[i] = X[i] + X[i + 4];
  // 3. P <- (F P) F^T + Q. F P adds row i + 4 to row i; (F P) F^T adds
  //    column j + 4 to column j.
  Mat8 fp = P;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) fp[i][j] = P[i][j] + P[i + 4][j];
  }
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) P[i][j] = fp[i][j] + fp[i][j + 4];
    for (int j = 4; j < 8; ++j) P[i][j] = fp[i][j];
    P[i][i] += q[i];
  }
}

void Filter::Update(const Vec4& z) {
  // 1. Measurement noise from the measured size.
  const Vec4 r = measurementNoise(z[2], z[3]);
  // 2. Innovation covariance S = H P H^T + R: the upper-left block of P plus R.
  Mat4 s;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) s[i][j] = P[i][j];
    s[i][i] += r[i];
  }
  const Mat4 sinv = inv4x4(s);
  // 3. Gain K = (P H^T) S^-1, where P H^T is the left four columns of P.
  Mat8x4 k;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int m = 0; m < 4; ++m) sum += P[i][m] * sinv[m][j];
      k[i][j] = sum;
    }
  }
  // 4. Innovation y = z - H X.
  Vec4 y;
  for (int i = 0; i < 4; ++i) y[i] = z[i] - X[i];
  // 5. State X <- X + K y.
  for (int i = 0; i < 8; ++i) {
    double ky = 0;
    for (int j = 0; j < 4; ++j) ky += k[i][j] * y[j];
    X[i] += ky;
  }
  // 6. Covariance in the Joseph form, (I - K H) P (I - K H)^T + K R K^T,
  //    which keeps P symmetric and positive. I - K H differs from I only in
  //    its left four columns, a = I - K.
  Mat8x4 a;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) a[i][j] = (i == j ? 1.0 : 0.0) - k[i][j];
  }
  Mat8 ap;  // (I - K H) P
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      double sum = 0;
      for (int m = 0; m < 4; ++m) sum += a[i][m] * P[m][j];
      ap[i][j] = i < 4 ? sum : sum + P[i][j];
    }
  }
  Mat8x4 kr;  // K R
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) kr[i][j] = k[i][j] * r[j];
  }
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      double kept = 0;  // ((I - K H) P (I - K H)^T)[i][j]
      for (int m = 0; m < 4; ++m) kept += ap[i][m] * a[j][m];
      if (j >= 4) kept += ap[i][j];
      double noise = 0;  // (K R K^T)[i][j]
      for (int m = 0; m < 4; ++m) noise += kr[i][m] * k[j][m];
      P[i][j] = kept + noise;
    }
  }
}

// ---- Tracker ----

Tracker NewTracker(const common::Box& bbox, int64_t id) {
  Tracker t;
  t.ID = id;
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
