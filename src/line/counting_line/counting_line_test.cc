#include "line/counting_line/counting_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace counting_line {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ResolveLineXTest, AbsoluteOrFractionOfWidth) {
  struct Case {
    const char* name;
    int w;
    std::optional<int64_t> lineX;
    double frac;
    int64_t expected;
  } cases[] = {
      {"absolute wins over fraction", 1280, 400, 0.3, 400},
      {"absolute zero is present", 1280, 0, 0.5, 0},
      {"absolute beyond the frame, unclamped", 1280, 5000, 0.5, 5000},
      {"absolute negative, unclamped", 1280, -10, 0.5, -10},
      {"half of even width", 1280, std::nullopt, 0.5, 640},
      {"half of odd width", 1279, std::nullopt, 0.5, 639},
      {"fraction truncated", 1279, std::nullopt, 0.3, 383},               // 383.7
      {"fraction truncated, 1920", 1920, std::nullopt, 0.333, 639},       // 639.36
      {"negative fraction toward zero", 1279, std::nullopt, -0.1, -127},  // -127.9
      {"fraction above one, unclamped", 1280, std::nullopt, 1.5, 1920},
      {"fraction zero", 1280, std::nullopt, 0.0, 0},
      {"NaN fraction takes the middle", 1279, std::nullopt, kNaN, 639},
      {"infinite fraction saturates", 1280, std::nullopt, kInf,
       std::numeric_limits<int64_t>::max()},
      {"negative infinite fraction saturates", 1280, std::nullopt, -kInf,
       std::numeric_limits<int64_t>::min()},
      {"huge fraction saturates", 1280, std::nullopt, 1e300, std::numeric_limits<int64_t>::max()},
      {"infinite fraction, zero width", 0, std::nullopt, kInf, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveLineX(c.w, c.lineX, c.frac), c.expected);
  }
}

}  // namespace
}  // namespace counting_line
