/*
 * Reads a JSON description of colour ranges and finds connected blobs of those colours in an RGB
 * image, writing one row of floats per blob. ParseColourMarkerModel turns the bytes into JSON and
 * passes them to parseDocument, which checks member after member and returns the first problem as
 * text. RunColourMarkers takes the finished model, masks the image once per class and fills rows
 * until they run out. The two share nothing but the model, so the run relies on the limits checked
 * during parsing.
 */
#include "rknn/runtime/colour_marker_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace rknn::standin {
namespace {

using nlohmann::json;

constexpr std::string_view kFormat = "colour-markers";
constexpr std::int64_t kMaxRows = 1'000'000;
// Component areas are read as int, so a larger threshold could never be met.
constexpr std::int64_t kMaxMinArea = std::numeric_limits<std::int32_t>::max();
// This is one byte short of 4 GiB, so an output of exactly 4 GiB is refused too.
constexpr std::uint64_t kMaxOutputBytes = std::numeric_limits<std::uint32_t>::max();

// Adds the quotes only and escapes nothing, which is enough for the fixed member names used here.
std::string quoted(std::string_view name) {
  std::string text(1, '"');
  text.append(name);
  text.push_back('"');
  return text;
}

// The member `name` of `object`, or nullptr when it is missing.
const json* member(const json& object, std::string_view name) {
  // The returned pointer refers into `object` and is valid only while that lives unchanged.
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// An integer in lo..hi; JSON numbers with a fraction or exponent are not integers.
bool readInteger(const json& value, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  // Must come before the signed test, which also accepts unsigned values. Comparing as unsigned
  // first keeps 18446744073709551615 from turning into -1 in the conversion. The cast of hi needs
  // hi to be zero or more, as it is for every caller.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return false;
    out = static_cast<std::int64_t>(u);
    return out >= lo;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return out >= lo && out <= hi;
  }
  return false;
}

// A missing member and an unusable value give different messages; the second shows the range and
// the value found.
std::expected<std::int64_t, std::string> integerMember(const json& root, std::string_view name,
                                                      std::int64_t lo, std::int64_t hi) {
  const json* value = member(root, name);
  if (value == nullptr) return std::unexpected("member " + quoted(name) + " is missing");
  std::int64_t out = 0;
  if (!readInteger(*value, lo, hi, out)) {
    return std::unexpected("member " + quoted(name) + " must be an integer from " +
                           std::to_string(lo) + " to " + std::to_string(hi) + ", got " +
                           value->dump());
  }
  return out;
}

// rgb_min or rgb_max of classes[index]: three integers 0..255.
std::expected<std::array<std::uint8_t, 3>, std::string> colourMember(const json& cls,
                                                                     std::size_t index,
                                                                     std::string_view name) {
  const std::string where = "classes[" + std::to_string(index) + "]." + std::string(name);
  const json* value = member(cls, name);
  if (value == nullptr) return std::unexpected(where + " is missing");
  if (!value->is_array() || value->size() != 3) {
    return std::unexpected(where + " must be an array of three integers 0..255, got " +
                           value->dump());
  }
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t k = 0; k < 3; ++k) {
    std::int64_t channel = 0;
    if (!readInteger((*value)[k], 0, 255, channel)) {
      return std::unexpected(where + "[" + std::to_string(k) + "] must be an integer 0..255, got " +
                             (*value)[k].dump());
    }
    // readInteger has limited the channel to 0..255, so the narrowing loses nothing.
    rgb[k] = static_cast<std::uint8_t>(channel);
  }
  return rgb;
}

// Keeps the order of the array: a class's index here later selects its score column in the output.
std::expected<std::vector<MarkerClass>, std::string> classesMember(const json& root) {
  const json* classes = member(root, "classes");
  if (classes == nullptr) return std::unexpected(std::string("member \"classes\" is missing"));
  if (!classes->is_array() || classes->empty()) {
    return std::unexpected(std::string("member \"classes\" must be a non-empty array"));
  }
  std::vector<MarkerClass> out;
  for (std::size_t i = 0; i < classes->size(); ++i) {
    const json& cls = (*classes)[i];
    if (!cls.is_object()) {
      return std::unexpected("classes[" + std::to_string(i) + "] must be an object");
    }
    auto lo = colourMember(cls, i, "rgb_min");
    if (!lo) return std::unexpected(lo.error());
    auto hi = colourMember(cls, i, "rgb_max");
    if (!hi) return std::unexpected(hi.error());
    for (std::size_t k = 0; k < 3; ++k) {
      // Both ends belong to the range, so equal bounds select one exact value. With a minimum of
      // 200 and a maximum of 100 no pixel could match, so the model is refused.
      if ((*lo)[k] > (*hi)[k]) {
        return std::unexpected("classes[" + std::to_string(i) + "]: rgb_min[" +
                               std::to_string(k) + "] " + std::to_string((*lo)[k]) +
                               " is above rgb_max[" + std::to_string(k) + "] " +
                               std::to_string((*hi)[k]));
      }
    }
    out.push_back(MarkerClass{*lo, *hi});
  }
  return out;
}

std::expected<ColourMarkerModel, std::string> parseDocument(const json& root) {
  if (!root.is_object()) return std::unexpected(std::string("the model must be a JSON object"));

  const json* format = member(root, "format");
  if (format == nullptr) return std::unexpected(std::string("member \"format\" is missing"));
  // The type is tested first because get<std::string>() throws on a value that is not a string.
  if (!format->is_string() || format->get<std::string>() != kFormat) {
    return std::unexpected("member \"format\" must be \"colour-markers\", got " + format->dump());
  }

  ColourMarkerModel model;
  auto classes = classesMember(root);
  if (!classes) return std::unexpected(classes.error());
  model.classes = std::move(*classes);

  auto minArea = integerMember(root, "min_area", 0, kMaxMinArea);
  if (!minArea) return std::unexpected(minArea.error());
  model.minArea = *minArea;

  const json* score = member(root, "score");
  if (score == nullptr) return std::unexpected(std::string("member \"score\" is missing"));
  // A double can be finite and still not fit the float it is stored in: 1e39 is refused because
  // the largest float is about 3.4e38.
  if (!score->is_number() || !std::isfinite(score->get<double>()) ||
      std::fabs(score->get<double>()) > std::numeric_limits<float>::max()) {
    return std::unexpected("member \"score\" must be a finite number, got " + score->dump());
  }
  model.score = score->get<float>();

  auto rows = integerMember(root, "rows", 1, kMaxRows);
  if (!rows) return std::unexpected(rows.error());
  model.rows = static_cast<std::uint32_t>(*rows);
  // Widening rows first makes the whole product 64-bit. With 1,000,000 rows, 1,073 floats a row
  // give 4,292,000,000 bytes and pass, while 1,074 give 4,296,000,000 and fail.
  if (static_cast<std::uint64_t>(model.rows) * model.Stride() * sizeof(float) > kMaxOutputBytes) {
    return std::unexpected("the output tensor of " + std::to_string(model.rows) + " rows of " +
                           std::to_string(model.Stride()) + " floats exceeds 4 GiB");
  }

  auto failEvery =
      integerMember(root, "fail_every_n_runs", 0, std::numeric_limits<std::int64_t>::max());
  if (!failEvery) return std::unexpected(failEvery.error());
  // The lower bound of 0 makes the conversion to unsigned keep the value.
  model.failEveryNRuns = static_cast<std::uint64_t>(*failEvery);
  return model;
}

// A connected component's bounding box in pixel indices, inclusive of left/top.
struct Component {
  // left + width is one past the last column: a blob on columns 10 to 13 has left 10 and width 4.
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The components of one class's mask that are large enough, by top edge then left edge.
void findComponents(const cv::Mat& rgb, const MarkerClass& cls, std::int64_t minArea,
                    std::vector<Component>& found) {
  // The caller reuses the vector from class to class, and the early return below must leave it
  // empty.
  found.clear();
  cv::Mat mask;
  // inRange includes both bounds and needs every channel to match. The bounds are in R, G, B
  // order, the same as the image's channels.
  cv::inRange(rgb, cv::Scalar(cls.rgbMin[0], cls.rgbMin[1], cls.rgbMin[2]),
              cv::Scalar(cls.rgbMax[0], cls.rgbMax[1], cls.rgbMax[2]), mask);
  if (cv::countNonZero(mask) == 0) return;

  cv::Mat labels;
  cv::Mat stats;
  cv::Mat centroids;
  // With 8-connectivity, pixels that touch only at a corner belong to the same component.
  const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  for (int label = 1; label < count; ++label) {  // label 0 is the background
    // Counts the pixels of the component, not the area of its box. A minimum of 0 or 1 keeps every
    // component.
    if (stats.at<int>(label, cv::CC_STAT_AREA) < minArea) continue;
    found.push_back(Component{stats.at<int>(label, cv::CC_STAT_LEFT),
                              stats.at<int>(label, cv::CC_STAT_TOP),
                              stats.at<int>(label, cv::CC_STAT_WIDTH),
                              stats.at<int>(label, cv::CC_STAT_HEIGHT)});
  }
  // The order decides which components get a row when there are too few. Components with the same
  // top and left keep their label order.
  std::stable_sort(found.begin(), found.end(), [](const Component& a, const Component& b) {
    return a.top != b.top ? a.top < b.top : a.left < b.left;
  });
}

}  // namespace

// Parsing and checking have separate handlers, so that a file that is not JSON gets a different
// message from one whose content cannot be read.
std::expected<ColourMarkerModel, std::string> ParseColourMarkerModel(std::string_view bytes) {
  json root;
  try {
    root = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    return std::unexpected(std::string("not a colour-marker model (the file is not JSON: ") +
                           e.what() + ")");
  }
  try {
    return parseDocument(root);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("unreadable model: ") + e.what());
  }
}

// `rgb` must hold side * side * 3 bytes with no padding between lines, since the image is built
// without a line step.
void RunColourMarkers(const ColourMarkerModel& model, const std::uint8_t* rgb, int side,
                      std::vector<float>& out) {
  const std::size_t stride = model.Stride();
  // Rows without a component, and the scores of the other classes in a used row, keep this zero.
  out.assign(static_cast<std::size_t>(model.rows) * stride, 0.0f);

  // The image is only read; OpenCV's header wants a mutable pointer.
  const cv::Mat image(side, side, CV_8UC3, const_cast<std::uint8_t*>(rgb));
  std::vector<Component> found;
  std::size_t row = 0;
  // Earlier classes take rows first. Once the rows are used up, the remaining classes are not
  // searched at all.
  for (std::size_t c = 0; c < model.classes.size() && row < model.rows; ++c) {
    findComponents(image, model.classes[c], model.minArea, found);
    for (const Component& comp : found) {
      // One class can have more components than rows are left; writing on would run past the end
      // of `out`.
      if (row == model.rows) break;
      float* values = &out[row * stride];
      // The centre is measured from pixel edges: left 10 and width 4 give 12.0.
      values[0] = static_cast<float>(comp.left + 0.5 * comp.width);
      values[1] = static_cast<float>(comp.top + 0.5 * comp.height);
      values[2] = static_cast<float>(comp.width);
      values[3] = static_cast<float>(comp.height);
      // Scores follow the four box values, one column per class: class 1 writes values[5].
      values[4 + c] = model.score;
      ++row;
    }
  }
}

}  // namespace rknn::standin
