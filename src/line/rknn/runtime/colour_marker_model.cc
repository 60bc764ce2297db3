#include "line/rknn/runtime/colour_marker_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "shared/common/strfmt.h"

namespace rknn::standin {
namespace {

using nlohmann::json;

constexpr std::string_view kFormat = "colour-markers";
constexpr std::int64_t kMaxRows = 1'000'000;
constexpr std::int64_t kMaxMinArea = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kMaxOutputBytes = std::numeric_limits<std::uint32_t>::max();

// The JSON kind of a value, for an error message that names what it got
// without repeating it: a member's value may be large or hostile, and the
// message goes to the log. Numbers are shown, since they are short once
// parsed and are what a person needs to see ("got 256").
std::string kindOf(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.dump();
    default:
      return "a value of another kind";
  }
}

// A parser's message cut to a line's worth: it may quote the token it
// stopped at, which a hostile file can make long.
std::string shortened(std::string_view message) {
  constexpr std::size_t kLongest = 160;
  if (message.size() <= kLongest) return std::string(message);
  return std::string(message.substr(0, kLongest)) + "...";
}

std::string quoted(std::string_view name) {
  std::string text(1, '"');
  text.append(name);
  text.push_back('"');
  return text;
}

// The member `name` of `object`, or nullptr when it is missing.
const json* member(const json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// An integer in lo..hi; JSON numbers with a fraction or exponent are not integers.
bool readInteger(const json& value, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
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

std::expected<std::int64_t, std::string> integerMember(const json& root, std::string_view name,
                                                       std::int64_t lo, std::int64_t hi) {
  const json* value = member(root, name);
  if (value == nullptr) return std::unexpected("member " + quoted(name) + " is missing");
  std::int64_t out = 0;
  if (!readInteger(*value, lo, hi, out)) {
    return std::unexpected("member " + quoted(name) + " must be an integer from " +
                           std::to_string(lo) + " to " + std::to_string(hi) + ", got " +
                           kindOf(*value));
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
    return std::unexpected(
        where + " must be an array of three integers 0..255, got " +
        (value->is_array() ? "an array of " + std::to_string(value->size()) : kindOf(*value)));
  }
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t k = 0; k < 3; ++k) {
    std::int64_t channel = 0;
    if (!readInteger((*value)[k], 0, 255, channel)) {
      return std::unexpected(where + "[" + std::to_string(k) + "] must be an integer 0..255, got " +
                             kindOf((*value)[k]));
    }
    rgb[k] = static_cast<std::uint8_t>(channel);
  }
  return rgb;
}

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
      if ((*lo)[k] > (*hi)[k]) {
        return std::unexpected("classes[" + std::to_string(i) + "]: rgb_min[" + std::to_string(k) +
                               "] " + std::to_string((*lo)[k]) + " is above rgb_max[" +
                               std::to_string(k) + "] " + std::to_string((*hi)[k]));
      }
    }
    out.push_back(MarkerClass{*lo, *hi});
  }
  return out;
}

// "layout": "candidate-major" (also when the member is missing) or "attribute-major".
std::expected<OutputLayout, std::string> layoutMember(const json& root) {
  const json* layout = member(root, "layout");
  if (layout == nullptr) return OutputLayout::kCandidateMajor;
  if (layout->is_string()) {
    const auto& name = layout->get_ref<const std::string&>();
    if (name == "candidate-major") return OutputLayout::kCandidateMajor;
    if (name == "attribute-major") return OutputLayout::kAttributeMajor;
  }
  return std::unexpected(
      "member \"layout\" must be \"candidate-major\" or \"attribute-major\", got " +
      kindOf(*layout));
}

std::expected<ColourMarkerModel, std::string> parseDocument(const json& root) {
  if (!root.is_object()) return std::unexpected(std::string("the model must be a JSON object"));

  const json* format = member(root, "format");
  if (format == nullptr) return std::unexpected(std::string("member \"format\" is missing"));
  if (!format->is_string() || format->get<std::string>() != kFormat) {
    return std::unexpected("member \"format\" must be \"colour-markers\", got " +
                           (format->is_string() ? "another text" : kindOf(*format)));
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
  if (!score->is_number() || !std::isfinite(score->get<double>()) ||
      std::fabs(score->get<double>()) > std::numeric_limits<float>::max()) {
    return std::unexpected("member \"score\" must be a finite number, got " + kindOf(*score));
  }
  model.score = score->get<float>();

  auto rows = integerMember(root, "rows", 1, kMaxRows);
  if (!rows) return std::unexpected(rows.error());
  model.rows = static_cast<std::uint32_t>(*rows);
  if (static_cast<std::uint64_t>(model.rows) * model.Stride() * sizeof(float) > kMaxOutputBytes) {
    return std::unexpected("the output tensor of " + std::to_string(model.rows) + " rows of " +
                           std::to_string(model.Stride()) + " floats exceeds 4 GiB");
  }

  auto failEvery =
      integerMember(root, "fail_every_n_runs", 0, std::numeric_limits<std::int64_t>::max());
  if (!failEvery) return std::unexpected(failEvery.error());
  model.failEveryNRuns = static_cast<std::uint64_t>(*failEvery);

  auto layout = layoutMember(root);
  if (!layout) return std::unexpected(layout.error());
  model.layout = *layout;
  return model;
}

// A connected component's bounding box in pixel indices (left and top
// inclusive) and its place in raster order, which breaks ties in sorting.
struct Component {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::int32_t first = 0;
};

// Running bounds and pixel count of one provisional label.
struct Bounds {
  int minX = 0;
  int minY = 0;
  int maxX = 0;
  int maxY = 0;
  std::int64_t area = 0;
};

bool inRange(const std::uint8_t* px, const MarkerClass& cls) {
  return px[0] >= cls.rgbMin[0] && px[0] <= cls.rgbMax[0] && px[1] >= cls.rgbMin[1] &&
         px[1] <= cls.rgbMax[1] && px[2] >= cls.rgbMin[2] && px[2] <= cls.rgbMax[2];
}

// Union-find over provisional labels; the smaller label is kept as the root,
// so a root is the component's first label in raster order.
std::int32_t findRoot(std::vector<std::int32_t>& parent, std::int32_t l) {
  while (parent[l] != l) {
    parent[l] = parent[parent[l]];
    l = parent[l];
  }
  return l;
}

std::int32_t unite(std::vector<std::int32_t>& parent, std::int32_t a, std::int32_t b) {
  a = findRoot(parent, a);
  b = findRoot(parent, b);
  if (a == b) return a;
  if (b < a) std::swap(a, b);
  parent[b] = a;
  return a;
}

// The 8-connected components of one class's pixels with at least minArea
// pixels, ordered by top edge, then left edge. One raster pass with
// union-find on the calling thread; `labels` is scratch space.
void findComponents(const std::uint8_t* rgb, int side, const MarkerClass& cls, std::int64_t minArea,
                    std::vector<std::int32_t>& labels, std::vector<Component>& found) {
  found.clear();
  labels.assign(static_cast<std::size_t>(side) * side, 0);
  std::vector<std::int32_t> parent{0};  // label 0 is the background
  std::vector<Bounds> bounds{Bounds{}};

  // 1. Label each pixel from its west, north-west, north and north-east neighbours.
  for (int y = 0; y < side; ++y) {
    const std::size_t rowStart = static_cast<std::size_t>(y) * side;
    for (int x = 0; x < side; ++x) {
      if (!inRange(rgb + (rowStart + x) * 3, cls)) continue;
      std::int32_t label = 0;
      const auto join = [&](std::int32_t neighbour) {
        if (neighbour != 0)
          label = label == 0 ? findRoot(parent, neighbour) : unite(parent, label, neighbour);
      };
      if (x > 0) join(labels[rowStart + x - 1]);
      if (y > 0) {
        const std::size_t above = rowStart - side;
        if (x > 0) join(labels[above + x - 1]);
        join(labels[above + x]);
        if (x + 1 < side) join(labels[above + x + 1]);
      }
      if (label == 0) {
        label = static_cast<std::int32_t>(parent.size());
        parent.push_back(label);
        bounds.push_back(Bounds{x, y, x, y, 0});
      }
      labels[rowStart + x] = label;
      Bounds& b = bounds[label];
      b.minX = std::min(b.minX, x);
      b.maxX = std::max(b.maxX, x);
      b.maxY = std::max(b.maxY, y);
      ++b.area;
    }
  }

  // 2. Merge every label's bounds into its root.
  for (std::size_t l = bounds.size() - 1; l > 0; --l) {
    const auto root = static_cast<std::size_t>(findRoot(parent, static_cast<std::int32_t>(l)));
    if (root == l) continue;
    Bounds& r = bounds[root];
    const Bounds& b = bounds[l];
    r.minX = std::min(r.minX, b.minX);
    r.minY = std::min(r.minY, b.minY);
    r.maxX = std::max(r.maxX, b.maxX);
    r.maxY = std::max(r.maxY, b.maxY);
    r.area += b.area;
  }

  // 3. Keep the large enough roots, by top edge, then left edge.
  for (std::size_t l = 1; l < bounds.size(); ++l) {
    const Bounds& b = bounds[l];
    if (parent[l] != static_cast<std::int32_t>(l) || b.area < minArea) continue;
    found.push_back(Component{b.minX, b.minY, b.maxX - b.minX + 1, b.maxY - b.minY + 1,
                              static_cast<std::int32_t>(l)});
  }
  std::sort(found.begin(), found.end(), [](const Component& a, const Component& b) {
    if (a.top != b.top) return a.top < b.top;
    if (a.left != b.left) return a.left < b.left;
    return a.first < b.first;
  });
}

}  // namespace

std::array<std::uint32_t, 3> ColourMarkerModel::OutputDims() const {
  const auto stride = static_cast<std::uint32_t>(Stride());
  return layout == OutputLayout::kCandidateMajor ? std::array<std::uint32_t, 3>{1, rows, stride}
                                                 : std::array<std::uint32_t, 3>{1, stride, rows};
}

std::expected<ColourMarkerModel, std::string> ParseColourMarkerModel(std::string_view bytes) {
  if (bytes.size() > kMaxModelFileBytes) {
    return std::unexpected("the model file has " + std::to_string(bytes.size()) +
                           " bytes, more than the limit of " + std::to_string(kMaxModelFileBytes));
  }
  if (common::JsonNestingDepth(bytes, kMaxModelNesting) > kMaxModelNesting) {
    return std::unexpected("the model is nested deeper than " + std::to_string(kMaxModelNesting) +
                           " levels of arrays and objects");
  }
  json root;
  try {
    root = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    return std::unexpected(std::string("not a colour-marker model (the file is not JSON: ") +
                           shortened(e.what()) + ")");
  }
  try {
    return parseDocument(root);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("unreadable model: ") + shortened(e.what()));
  }
}

void RunColourMarkers(const ColourMarkerModel& model, const std::uint8_t* rgb, int side,
                      std::vector<float>& out) {
  const std::size_t stride = model.Stride();
  const std::size_t rows = model.rows;
  out.assign(rows * stride, 0.0f);
  // Where value k of candidate `row` goes in the model's layout.
  const bool candidateMajor = model.layout == OutputLayout::kCandidateMajor;
  const auto at = [&](std::size_t row, std::size_t k) -> float& {
    return out[candidateMajor ? row * stride + k : k * rows + row];
  };

  // Scratch kept per thread: a model runs frame after frame, and a fresh
  // label image per frame would only churn the allocator.
  thread_local std::vector<std::int32_t> labels;
  thread_local std::vector<Component> found;
  std::size_t row = 0;
  for (std::size_t c = 0; c < model.classes.size() && row < model.rows; ++c) {
    findComponents(rgb, side, model.classes[c], model.minArea, labels, found);
    for (const Component& comp : found) {
      if (row == model.rows) break;
      at(row, 0) = static_cast<float>(comp.left + 0.5 * comp.width);
      at(row, 1) = static_cast<float>(comp.top + 0.5 * comp.height);
      at(row, 2) = static_cast<float>(comp.width);
      at(row, 3) = static_cast<float>(comp.height);
      at(row, 4 + c) = model.score;
      ++row;
    }
  }
}

}  // namespace rknn::standin
