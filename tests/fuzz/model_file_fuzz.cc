// The stand-in runtime's colour-marker model reader. Whatever the bytes: no
// crash, an error text short enough for one console line (it names members,
// never echoes the file), and a model it accepts within the bounds the
// runner relies on, which runs on a small image.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "line/rknn/runtime/colour_marker_model.h"

namespace {

// Longer than any of the reader's texts with two numbers in them.
constexpr std::size_t kMaxErrorBytes = 400;
// Above this the run's output tensor makes every input slow.
constexpr std::uint32_t kMaxRunRows = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto model = rknn::standin::ParseColourMarkerModel(bytes);
  if (!model) {
    FUZZ_CHECK(!model.error().empty());
    FUZZ_CHECK(model.error().size() <= kMaxErrorBytes);
    FUZZ_CHECK(model.error().find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(!model->classes.empty());
  FUZZ_CHECK(model->rows >= 1);
  FUZZ_CHECK(model->minArea >= 0);
  if (model->rows <= kMaxRunRows) {
    constexpr int kSide = 8;
    std::vector<std::uint8_t> rgb(kSide * kSide * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
      rgb[i] = static_cast<std::uint8_t>(i * 37);
    }
    std::vector<float> out;
    rknn::standin::RunColourMarkers(*model, rgb.data(), kSide, out);
    FUZZ_CHECK(out.size() == static_cast<std::size_t>(model->rows) * model->Stride());
  }
  return 0;
}
