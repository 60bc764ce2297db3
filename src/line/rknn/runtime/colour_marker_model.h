// The colour-marker model that the stand-in runtime executes: reading the
// model file, and one run on a packed RGB image (see rknn_api.h for the
// model's form and output). Used inside the stand-in runtime only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace rknn::standin {

// One class: the inclusive colour range of its markers.
struct MarkerClass {
  std::array<std::uint8_t, 3> rgbMin{};
  std::array<std::uint8_t, 3> rgbMax{};
};

// How the output tensor orders a candidate's values (see rknn_api.h).
enum class OutputLayout {
  kCandidateMajor,  // rows x Stride(): one candidate after another
  kAttributeMajor,  // Stride() x rows: all centre x values, then all centre y, ...
};

// A parsed model. Every field has been checked by ParseColourMarkerModel.
struct ColourMarkerModel {
  std::vector<MarkerClass> classes;  // at least one
  std::int64_t minArea = 0;          // smallest component, in pixels
  float score = 0;                   // score of a candidate's own class
  std::uint32_t rows = 0;            // candidate rows of the output tensor, at least 1
  std::uint64_t failEveryNRuns = 0;  // 0: never fail
  OutputLayout layout = OutputLayout::kCandidateMajor;

  // Values per candidate: a centre-size box and one score per class.
  std::size_t Stride() const { return 4 + classes.size(); }

  // The output tensor's shape, outermost first: {1, rows, Stride()} or,
  // attribute-major, {1, Stride(), rows}.
  std::array<std::uint32_t, 3> OutputDims() const;
};

// Bounds of a model file: a real one has a few hundred bytes and nests 4
// levels deep (the object, "classes", a class, its colour range).
inline constexpr std::size_t kMaxModelFileBytes = std::size_t{1} << 20;
inline constexpr int kMaxModelNesting = 16;

// Reads a model file's bytes. Files above kMaxModelFileBytes or nested
// deeper than kMaxModelNesting are refused before they are parsed. Error
// texts name the member and the kind of value found (numbers are shown),
// never a text or structure from the file. On failure the error says what is wrong, for a
// person reading the log ("member \"rows\" must be an integer from 1 to ...").
std::expected<ColourMarkerModel, std::string> ParseColourMarkerModel(std::string_view bytes);

// Runs the model on a side x side x 3 packed RGB image and writes the output
// tensor (rows x Stride() floats, in the model's layout) into `out`,
// resizing it. Runs on the calling thread alone. May throw std::bad_alloc; the C interface catches
// it.
void RunColourMarkers(const ColourMarkerModel& model, const std::uint8_t* rgb, int side,
                      std::vector<float>& out);

}  // namespace rknn::standin
