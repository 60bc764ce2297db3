/*
 * Checks the Kalman filter, the track record and the 4 x 4 inverse against hand-worked numbers, a
 * dense-matrix reference and random inputs. Tests on small cases start from one box, step a fresh
 * track and compare state, covariance and counters. The randomized filter test drives the module
 * and a reference written with the full products in lockstep from the same start, so a difference
 * shows at the step where it arises. Replaced global allocation functions feed one process-wide
 * counter, which the last test reads around its loop.
 */
#include "line/kalman/kalman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <vector>

// Every allocation through the global operator new in this binary is counted,
// so a test can prove that a piece of code allocates nothing.
namespace {
// Constant-initialized, so it is ready even for allocations made while other globals are still
// being constructed.
std::atomic<long> allocations{0};
}  // namespace

// The replacements pair operator new with malloc and operator delete with
// free, which GCC's mismatch check cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Relaxed order is enough: the counter publishes no other data, and its reader needs just the
  // total.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like running out of memory here, while operator
  // new must give a non-null pointer for size 0.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kalman {
namespace {

const common::Box kBox{10, 20, 50, 100};  // measurement (30, 60, 40, 80)

Mat4 diag4(double a, double b, double c, double d) {
  Mat4 m{};
  m[0][0] = a;
  m[1][1] = b;
  m[2][2] = c;
  m[3][3] = d;
  return m;
}

// The header offers no 4 x 4 by 4 x 4 product, so the inverse tests bring their own.
Mat4 product4(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) out[i][j] += a[i][k] * b[k][j];
  return out;
}

TEST(NewTrackerTest, StartsFromTheMeasurementWithUnitCounters) {
  const Tracker t = NewTracker(kBox, 41);
  EXPECT_EQ(t.ID, 41);
  const Vec8 wantX = {30, 60, 40, 80, 0, 0, 0, 0};
  EXPECT_EQ(t.Filter.X, wantX);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      EXPECT_EQ(t.Filter.P[i][j], i == j ? 10.0 : 0.0) << "P[" << i << "][" << j << "]";
    }
  }
  EXPECT_EQ(t.Hits, 1);
  EXPECT_EQ(t.TimeSinceUpd, 0);
  EXPECT_EQ(t.HitStreak, 0);
  EXPECT_EQ(t.Age, 0);
}

TEST(FilterTest, PredictOfAFreshTrack) {
  Tracker t = NewTracker(kBox, 1);
  t.Predict();
  const Vec8 wantX = {30, 60, 40, 80, 0, 0, 0, 0};
  EXPECT_EQ(t.Filter.X, wantX);
  // With w = 40 and h = 80 the process noise is 2^2 = 4 and 4^2 = 16 for position and size, 0.25^2
  // = 0.0625 and 0.5^2 = 0.25 for velocities. A position variance becomes 10 + 10 (from its
  // velocity) + 4 = 24, or + 16 = 36; a velocity keeps its own 10 plus noise.
  const Vec8 wantDiag = {24, 36, 24, 36, 10.0625, 10.25, 10.0625, 10.25};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      double want = 0;
      if (i == j) want = wantDiag[i];
      // F adds each velocity to its position, so the velocity's variance of 10 appears as their
      // covariance, on both sides of the diagonal.
      if (j == i + 4 || i == j + 4) want = 10;
      EXPECT_EQ(t.Filter.P[i][j], want) << "P[" << i << "][" << j << "]";
    }
  }
  EXPECT_EQ(t.Age, 1);
  EXPECT_EQ(t.TimeSinceUpd, 1);
  EXPECT_EQ(t.Hits, 1);
  EXPECT_EQ(t.HitStreak, 0);
}

TEST(FilterTest, CorrectionMovesOnlyCentreXAndItsVelocity) {
  Tracker t = NewTracker(kBox, 1);
  t.Predict();
  t.Update({14, 20, 54, 100});  // cx 34: innovation 4 in cx only
  const Vec8& x = t.Filter.X;
  // The measured w and h give noise 4 for cx, so S = 24 + 4 = 28. The gain is 24/28 for cx and,
  // through the covariance of 10, 10/28 for vcx.
  EXPECT_NEAR(x[0], 30 + 24.0 / 28 * 4, 1e-12);  // 33.428571...
  EXPECT_NEAR(x[4], 10.0 / 28 * 4, 1e-12);       // 1.428571...
  EXPECT_NEAR(x[0], 33.428571428571, 1e-11);
  EXPECT_NEAR(x[4], 1.428571428571, 1e-11);
  EXPECT_EQ(x[1], 60);
  EXPECT_EQ(x[2], 40);
  EXPECT_EQ(x[3], 80);
  EXPECT_EQ(x[5], 0);
  EXPECT_EQ(x[6], 0);
  EXPECT_EQ(x[7], 0);
  EXPECT_EQ(t.TimeSinceUpd, 0);
  EXPECT_EQ(t.Hits, 2);
  EXPECT_EQ(t.HitStreak, 1);
  EXPECT_EQ(t.Age, 1);

  // Covariance after the correction (S = diag(28, 52, 28, 52)): the cx/vcx
  // block shrinks by the gain, and P stays symmetric.
  const Mat8& p = t.Filter.P;
  // The Joseph form reduces here to P * R / S: 24 * 4 / 28 = 3.43. The velocity variance loses 10
  // * 10 / 28, which leaves about 6.49.
  EXPECT_NEAR(p[0][0], 24.0 * 4 / 28, 1e-12);
  EXPECT_NEAR(p[0][4], 10.0 * 4 / 28, 1e-12);
  EXPECT_NEAR(p[4][4], 10.0625 - 100.0 / 28, 1e-12);
  EXPECT_NEAR(p[1][1], 36.0 * 16 / 52, 1e-12);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) EXPECT_NEAR(p[i][j], p[j][i], 1e-12);
  }
}

// The filter steps written out as the full matrix products of the model,
// X <- F X, P <- F P F^T + Q and the Joseph-form correction, with the
// module's product helpers.
Mat8 motionMat() {
  Mat8 f{};
  for (int i = 0; i < 8; ++i) f[i][i] = 1;
  for (int i = 0; i < 4; ++i) f[i][i + 4] = 1;
  return f;
}

Mat4x8 updateMat() {
  Mat4x8 h{};
  for (int i = 0; i < 4; ++i) h[i][i] = 1;
  return h;
}

void referencePredict(Filter& f) {
  // Read before X is overwritten, because Q depends on the size before the step.
  const double w = f.X[2];
  const double h = f.X[3];
  const Vec8 std = {0.05 * w,    0.05 * h,    0.05 * w,    0.05 * h,
                    0.00625 * w, 0.00625 * h, 0.00625 * w, 0.00625 * h};
  Mat8 q{};
  for (int i = 0; i < 8; ++i) q[i][i] = std[i] * std[i];
  const Mat8 F = motionMat();
  f.X = mul8x8_8x1(F, f.X);
  f.P = add8x8(mul8x8_8x8(mul8x8_8x8(F, f.P), transpose8(F)), q);
}

void referenceUpdate(Filter& f, const Vec4& z) {
  const Vec4 std = {0.05 * z[2], 0.05 * z[3], 0.05 * z[2], 0.05 * z[3]};
  Mat4 r{};
  for (int i = 0; i < 4; ++i) r[i][i] = std[i] * std[i];
  const Mat4x8 H = updateMat();
  const Mat8x4 Ht = transpose4x8(H);
  const Mat4 s = add4x4(mul4x8_8x4(mul4x8_8x8(H, f.P), Ht), r);
  const Mat8x4 k = mul8x4_4x4(mul8x8_8x4(f.P, Ht), inv4x4(s));
  Vec8 y8{};
  // The whole innovation is taken before the loop below changes X; mixing the two would measure
  // against a half-corrected state.
  for (int i = 0; i < 4; ++i) y8[i] = z[i] - dot8(H[i], f.X);
  for (int i = 0; i < 8; ++i) {
    double ky = 0;
    for (int j = 0; j < 4; ++j) ky += k[i][j] * y8[j];
    f.X[i] += ky;
  }
  Mat8 ikh = mul8x4_4x8(k, H);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) ikh[i][j] = (i == j ? 1.0 : 0.0) - ikh[i][j];
  // The right side still reads the predicted P, the same one the gain k was computed from; P is
  // replaced last.
  f.P = add8x8(mul8x8_8x8(mul8x8_8x8(ikh, f.P), transpose8(ikh)),
               mul8x4_4x8(mul8x4_4x4(k, r), transpose8x4(k)));
}

// A failed ASSERT returns from this helper alone, so the calling test goes on to its next step.
// Values are compared with ==, without a tolerance.
void expectSameFilter(const Filter& got, const Filter& want) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(got.X[i], want.X[i]) << "X[" << i << "]";
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      ASSERT_EQ(got.P[i][j], want.P[i][j]) << "P[" << i << "][" << j << "]";
}

// The filter takes the structure of F and H into account; its numbers must
// be exactly those of the full products, to the last bit.
TEST(FilterTest, StepsEqualTheFullMatrixProductsExactly) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    // A random state and a random symmetric positive definite covariance.
    Filter f = NewFilter();
    f.X = {300 + 200 * unit(rng), 200 + 100 * unit(rng), 60 + 40 * unit(rng), 60 + 40 * unit(rng),
           5 * unit(rng),         5 * unit(rng),         unit(rng),           unit(rng)};
    Mat8 a{};
    for (auto& row : a)
      for (double& v : row) v = 3 * unit(rng);
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 8; ++j) {
        double sum = i == j ? 1 : 0;
        // Builds A * A^T + I: symmetric by construction, and positive definite because of the
        // added identity, whatever A was drawn.
        for (int m = 0; m < 8; ++m) sum += a[i][m] * a[j][m];
        f.P[i][j] = sum;
      }
    }
    Filter ref = f;
    for (int step = 0; step < 20; ++step) {
      SCOPED_TRACE(step);
      f.Predict();
      referencePredict(ref);
      expectSameFilter(f, ref);
      // Drawn around the predicted state, so the measurements follow the track. The braced list is
      // evaluated left to right, which fixes the order of the draws, and both filters get the same
      // z.
      const Vec4 z = {f.X[0] + 4 * unit(rng), f.X[1] + 4 * unit(rng), f.X[2] + 2 * unit(rng),
                      f.X[3] + 2 * unit(rng)};
      f.Update(z);
      referenceUpdate(ref, z);
      expectSameFilter(f, ref);
    }
  }
}

TEST(FilterTest, ZeroSizeMeasurementStillCorrects) {
  Tracker t = NewTracker(kBox, 1);
  t.Predict();
  // With R = 0, S equals the position block of P, so the gain there is the identity up to rounding
  // and the state lands on z.
  t.Update({30, 60, 30, 60});  // w = h = 0: no measurement noise
  for (double v : t.Filter.X) EXPECT_TRUE(std::isfinite(v));
  for (const auto& r : t.Filter.P)
    for (double v : r) EXPECT_TRUE(std::isfinite(v));
  EXPECT_NEAR(t.Filter.X[0], 30, 1e-9);
  EXPECT_NEAR(t.Filter.X[2], 0, 1e-9);  // exact measurement is taken as is
  EXPECT_NEAR(t.Filter.X[3], 0, 1e-9);
}

TEST(TrackerTest, WidthVelocityGuard) {
  struct Case {
    const char* name;
    double w, h, vw, vh;
    double wantW, wantH, wantVW;
  };
  const Case cases[] = {
      {"width would turn negative", 10, 50, -12, 0, 10, 50, 0},
      {"width would reach zero exactly", 10, 50, -10, 0, 10, 50, 0},
      {"width stays positive", 10, 50, -9.5, 0, 0.5, 50, -9.5},
      {"height has no guard", 50, 10, 0, -12, 50, -2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t = NewTracker({0, 0, 1, 1}, 1);
    // Overwrites the state from the starting box, leaving its P; the guard depends on the width
    // and its velocity.
    t.Filter.X = {100, 100, c.w, c.h, 0, 0, c.vw, c.vh};
    t.Predict();
    EXPECT_EQ(t.Filter.X[2], c.wantW);
    EXPECT_EQ(t.Filter.X[3], c.wantH);
    EXPECT_EQ(t.Filter.X[6], c.wantVW);
  }
}

TEST(TrackerTest, GetStateIsNotClamped) {
  Tracker t = NewTracker({0, 0, 1, 1}, 1);
  t.Filter.X = {100, 50, -10, 20, 0, 0, 0, 0};
  // Half the width is -5, so x1 = 100 + 5 = 105 and x2 = 100 - 5 = 95.
  EXPECT_EQ(t.GetState(), (common::Box{105, 40, 95, 60}));
  EXPECT_EQ(t.GetCX(), 100);
}

TEST(Inv4x4Test, KnownInverses) {
  // The reciprocal of the 1e-12 pivot floor.
  const double f = 1e12;
  struct Case {
    const char* name;
    Mat4 in;
    Mat4 want;
  };
  const Case cases[] = {
      {"identity", diag4(1, 1, 1, 1), diag4(1, 1, 1, 1)},
      {"pivots out of natural order", diag4(70, 32.5, 70, 32.5),
       diag4(1 / 70.0, 1 / 32.5, 1 / 70.0, 1 / 32.5)},
      {"innovation covariance of a fresh track", diag4(28, 52, 28, 52),
       diag4(1 / 28.0, 1 / 52.0, 1 / 28.0, 1 / 52.0)},
      {"zero matrix hits the pivot floor", Mat4{}, diag4(f, f, f, f)},
      {"negative tiny pivot floors to a positive one", diag4(-1e-13, 1, 1, 1), diag4(f, 1, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat4 got = inv4x4(c.in);
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) EXPECT_EQ(got[i][j], c.want[i][j]) << i << "," << j;
    }
  }
}

// Random well-conditioned matrices whose largest entries sit off the diagonal
// (a scaled permutation plus noise), so the pivots are taken in every order.
TEST(Inv4x4Test, RandomMatricesMultiplyBackToIdentity) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> noise(-1, 1);
  std::array<int, 4> perm = {0, 1, 2, 3};
  for (int trial = 0; trial < 500; ++trial) {
    SCOPED_TRACE(trial);
    std::shuffle(perm.begin(), perm.end(), rng);
    Mat4 a{};
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) a[i][j] = noise(rng);
      // As perm is a permutation, exactly one entry in each row and column gets this boost, of
      // magnitude 1 to 7 and random sign.
      a[i][perm[i]] += (noise(rng) < 0 ? -1 : 1) * (4 + 3 * noise(rng));
    }
    const Mat4 inv = inv4x4(a);
    const Mat4 left = product4(inv, a);
    const Mat4 right = product4(a, inv);
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        const double want = i == j ? 1 : 0;
        ASSERT_NEAR(left[i][j], want, 1e-12) << i << "," << j;
        ASSERT_NEAR(right[i][j], want, 1e-12) << i << "," << j;
      }
    }
  }
}

TEST(AllocationTest, PredictUpdateAndInvertDoNotAllocate) {
  Tracker t = NewTracker(kBox, 1);
  Mat4 s = diag4(70, 32.5, 70, 32.5);
  // Off-diagonal entries give the elimination real work, which a diagonal matrix would not.
  s[0][1] = s[1][0] = 3;

  // The counter does see allocations (the check below can fail).
  const long beforeControl = allocations.load();
  auto* control = new std::vector<int>(8);
  EXPECT_GT(allocations.load(), beforeControl);
  delete control;

  // Taken after the control, whose allocations would otherwise count against the loop. The counter
  // covers the whole process, so an allocation on another thread during the loop would fail the
  // test too.
  const long before = allocations.load();
  // Collects the results so that the calls in the loop have a use.
  double sink = 0;
  for (int i = 0; i < 50; ++i) {
    t.Predict();
    t.Update({10.0 + i, 20, 50.0 + i, 100});
    t.Filter.Predict();
    t.Filter.Update({30, 60, 40, 80});
    sink += inv4x4(s)[0][0] + t.GetState().x1 + t.GetCX();
  }
  EXPECT_EQ(allocations.load(), before);
  EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
}  // namespace kalman
