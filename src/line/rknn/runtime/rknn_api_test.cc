// The stand-in runtime through its C interface: which model files it takes,
// what its colour-marker model finds, the output tensor's layout and order,
// and how it refuses wrong calls.
#include "rknn_api.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Images are square because setInput passes a byte count and no width or height. One image is 64 *
// 64 * 3 = 12288 bytes.
constexpr int kSide = 64;

// A packed RGB image of kSide x kSide, grey unless painted.
struct Image {
  // The grey level 40 lies below the red minimum 200 of class 0 and the blue minimum 150 of class
  // 1 in model(), so an unpainted pixel belongs to neither class.
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kSide * kSide * 3, 40);

  // Nothing checks the bounds: x and y must be within 0..63. Set(10, 5, ...) writes the three
  // bytes from (5 * 64 + 10) * 3 = 990.
  void Set(int x, int y, std::array<std::uint8_t, 3> rgb) {
    std::memcpy(&bytes[(static_cast<std::size_t>(y) * kSide + x) * 3], rgb.data(), 3);
  }
  // Columns x0..x1 and rows y0..y1, both inclusive.
  void Fill(int x0, int y0, int x1, int y1, std::array<std::uint8_t, 3> rgb) {
    // A later Fill overwrites an earlier one, which the ring case below uses to cut its hole.
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) Set(x, y, rgb);
  }
};

// Inside the class 0 range of model() on every channel: 230 in 200..255, 190 in 150..230, 60 in
// 0..120. Its red is far above the 90 that class 1 allows.
constexpr std::array<std::uint8_t, 3> kYellow{230, 190, 60};
// Inside the class 1 range of model(): 40 in 0..90, 100 in 60..150, 200 in 150..255. Its red is
// below the 200 that class 0 asks for.
constexpr std::array<std::uint8_t, 3> kBlue{40, 100, 200};

// A two-class model; `layout`, when given, is the JSON value of its member.
std::string model(const std::string& minArea = "12", const std::string& rows = "20",
                  const std::string& failEvery = "0", const std::string& layout = "") {
  // The values are pasted in as text, not as numbers, so a test can also pass a fraction, a quoted
  // string or an array. An empty layout leaves the member out altogether, which is a case of its
  // own.
  return R"({"format": "colour-markers",
    "classes": [{"rgb_min": [200, 150, 0], "rgb_max": [255, 230, 120]},
                {"rgb_min": [0, 60, 150], "rgb_max": [90, 150, 255]}],
    "min_area": )" +
         minArea + R"(, "score": 0.9, "rows": )" + rows + R"(, "fail_every_n_runs": )" + failEvery +
         (layout.empty() ? std::string() : ", \"layout\": " + layout) + "}";
}

// rknn_init takes a pointer to non-const data, hence the copy. The copy is gone when this returns,
// so the later calls on the context run without the caller's model bytes.
int init(const std::string& text, rknn_context* ctx) {
  std::string bytes = text;
  return rknn_init(ctx, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, nullptr);
}

// The zeroed struct means input index 0 and no pass-through. The vector is taken by non-const
// reference because the buf member is a plain void pointer.
int setInput(rknn_context ctx, std::vector<std::uint8_t>& bytes) {
  rknn_input in{};
  in.buf = bytes.data();
  in.size = static_cast<uint32_t>(bytes.size());
  in.type = RKNN_TENSOR_UINT8;
  in.fmt = RKNN_TENSOR_NHWC;
  return rknn_inputs_set(ctx, 1, &in);
}

// A model loaded through rknn_init, destroyed at the end of the scope.
class Loaded {
 public:
  // An ASSERT macro returns from the function it stands in, which a constructor does not permit.
  // With EXPECT a failed load is recorded and the test goes on with ctx_ still 0.
  explicit Loaded(const std::string& text) { EXPECT_EQ(init(text, &ctx_), RKNN_SUCC); }
  ~Loaded() { rknn_destroy(ctx_); }
  rknn_context ctx() const { return ctx_; }

  // Sets the image, runs, and returns output 0 (empty on any failure).
  std::vector<float> Run(Image image) {
    // The order matters: a run needs an input, and the outputs need a successful run. The || stops
    // at the first failure. Callers check the size of the result before they index it, because a
    // failure gives an empty vector.
    if (setInput(ctx_, image.bytes) != RKNN_SUCC || rknn_run(ctx_, nullptr) != RKNN_SUCC) {
      return {};
    }
    rknn_output out{};
    out.want_float = 1;
    if (rknn_outputs_get(ctx_, 1, &out, nullptr) != RKNN_SUCC) return {};
    // The size is in bytes: 20 rows of 6 floats are 480 bytes and become 120 values.
    std::vector<float> values(out.size / sizeof(float));
    // The values are copied out before the release, because releasing a lent output takes its
    // buffer away.
    std::memcpy(values.data(), out.buf, values.size() * sizeof(float));
    rknn_outputs_release(ctx_, 1, &out);
    return values;
  }

 private:
  rknn_context ctx_ = 0;
};

// Row r of a two-class output: cx, cy, w, h, score0, score1.
std::vector<float> row(const std::vector<float>& out, std::size_t r) {
  // Only for a candidate-major tensor with at least (r + 1) * 6 values, since nothing checks the
  // range. Row 2 is elements 12 to 17.
  return {out.begin() + static_cast<long>(r * 6), out.begin() + static_cast<long>(r * 6 + 6)};
}

TEST(StandinModelFile, MalformedModelsFailWithTheReason) {
  // Several of these models lack more than one member, so the expected reasons also fix the order
  // of the checks: format, classes, min_area, score, and then the run settings. The "score
  // missing" model, for example, has no rows either, yet the error must name the score. Changing
  // the order in the reader breaks these cases.
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // a part of the last error
  } cases[] = {
      {"binary bytes", std::string("RKNN\x01\x02", 6),
       "not a colour-marker model (the file is not JSON"},
      {"JSON array", "[1, 2]", "the model must be a JSON object"},
      {"no format", R"({"classes": []})", "member \"format\" is missing"},
      {"other format", R"({"format": "yolo"})",
       "member \"format\" must be \"colour-markers\", got another text"},
      {"no classes", R"({"format": "colour-markers"})", "member \"classes\" is missing"},
      {"empty classes", R"({"format": "colour-markers", "classes": []})",
       "member \"classes\" must be a non-empty array"},
      {"class not an object", R"({"format": "colour-markers", "classes": [3]})",
       "classes[0] must be an object"},
      {"two channels",
       R"({"format": "colour-markers", "classes": [{"rgb_min": [1, 2], "rgb_max": [3, 4, 5]}]})",
       "classes[0].rgb_min must be an array of three integers 0..255"},
      {"channel above 255",
       R"({"format": "colour-markers", "classes": [{"rgb_min": [0, 0, 0], "rgb_max": [256, 0, 0]}]})",
       "classes[0].rgb_max[0] must be an integer 0..255, got 256"},
      {"negative channel",
       R"({"format": "colour-markers", "classes": [{"rgb_min": [0, -1, 0], "rgb_max": [9, 9, 9]}]})",
       "classes[0].rgb_min[1] must be an integer 0..255, got -1"},
      {"fractional channel",
       R"({"format": "colour-markers", "classes": [{"rgb_min": [0, 0, 1.5], "rgb_max": [9, 9, 9]}]})",
       "classes[0].rgb_min[2] must be an integer 0..255, got 1.5"},
      {"missing rgb_max", R"({"format": "colour-markers", "classes": [{"rgb_min": [0, 0, 0]}]})",
       "classes[0].rgb_max is missing"},
      {"min above max",
       R"({"format": "colour-markers", "classes": [{"rgb_min": [0, 0, 0], "rgb_max": [9, 9, 9]}, {"rgb_min": [5, 5, 200], "rgb_max": [9, 9, 100]}]})",
       "classes[1]: rgb_min[2] 200 is above rgb_max[2] 100"},
      {"min_area missing",
       R"({"format": "colour-markers", "classes": [{"rgb_min": [0, 0, 0], "rgb_max": [9, 9, 9]}]})",
       "member \"min_area\" is missing"},
      {"min_area text", model("\"12\""),
       "member \"min_area\" must be an integer from 0 to 2147483647, got a string"},
      {"min_area fraction", model("12.5"), "member \"min_area\" must be an integer"},
      {"rows zero", model("12", "0"),
       "member \"rows\" must be an integer from 1 to 1000000, got 0"},
      {"rows too many", model("12", "1000001"),
       "member \"rows\" must be an integer from 1 to 1000000"},
      {"failure period negative", model("12", "20", "-1"),
       "member \"fail_every_n_runs\" must be an integer from 0"},
      {"score text",
       R"({"format": "colour-markers", "classes": [{"rgb_min": [0, 0, 0], "rgb_max": [9, 9, 9]}], "min_area": 1, "score": "high"})",
       "member \"score\" must be a finite number, got a string"},
      {"score missing",
       R"({"format": "colour-markers", "classes": [{"rgb_min": [0, 0, 0], "rgb_max": [9, 9, 9]}], "min_area": 1})",
       "member \"score\" is missing"},
      {"layout unknown", model("12", "20", "0", "\"nchw\""),
       "member \"layout\" must be \"candidate-major\" or \"attribute-major\", got a string"},
      {"layout not a text", model("12", "20", "0", "1"),
       "member \"layout\" must be \"candidate-major\" or \"attribute-major\", got 1"},
      {"failure period missing",
       R"({"format": "colour-markers", "classes": [{"rgb_min": [0, 0, 0], "rgb_max": [9, 9, 9]}], "min_area": 1, "score": 1, "rows": 5})",
       "member \"fail_every_n_runs\" is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rknn_context ctx = 0;
    EXPECT_EQ(init(c.text, &ctx), RKNN_ERR_MODEL_INVALID);
    // The reason is searched for as a part of the message, so the wording around it may change
    // without breaking the case.
    EXPECT_NE(std::string(rknn_standin_last_error()).find(c.reason), std::string::npos)
        << "last error: " << rknn_standin_last_error();
    // A refused model must not hand out a handle: ctx was 0 before the call and has to be 0 after
    // it.
    EXPECT_EQ(ctx, 0u);
  }
}

// Files made to hurt the reader: each is refused with a line that names the
// fault and never repeats the file's texts or structures.
TEST(StandinModelFile, HostileModelsAreRefusedWithoutEchoingThem) {
  // 132000 bytes in all, well under the 1048576 byte limit, so it is the nesting rule that refuses
  // this text and not the size rule.
  const std::string deep = std::string(66'000, '[') + std::string(66'000, ']');
  // A run of one letter is easy to find again: if the error repeated even four characters of it,
  // the search for "xxxx" below would hit.
  const std::string secret(80'000, 'x');
  // Sixteen arrays, and the object around them in the case below makes the seventeenth level, one
  // more than the reader takes.
  const std::string nested17 = std::string(16, '[') + "1" + std::string(16, ']');
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // a part of the last error
  } cases[] = {
      {"format nested 66 000 deep", "{\"format\": " + deep + "}",
       "the model is nested deeper than 16 levels of arrays and objects"},
      {"a whole file of brackets", deep, "nested deeper than 16 levels"},
      {"17 levels", R"({"format": )" + nested17 + "}", "nested deeper than 16 levels"},
      {"brackets inside a text do not count", R"({"format": ")" + std::string(100, '[') + R"("})",
       "member \"format\" must be \"colour-markers\", got another text"},
      {"a long format text", "{\"format\": \"" + secret + "\"}", "got another text"},
      {"an array as format", R"({"format": [[["colour-markers"]]]})", "got an array"},
      {"an object as layout", model("12", "20", "0", R"({"a": [1, 2, 3]})"), "got an object"},
      {"a long text as layout", model("12", "20", "0", "\"" + secret + "\""), "got a string"},
      {"a colour range of texts",
       R"({"format": "colour-markers", "classes": [{"rgb_min": ["a", "b"], "rgb_max": [9, 9, 9]}]})",
       "classes[0].rgb_min must be an array of three integers 0..255, got an array of 2"},
      {"a text as a channel",
       R"({"format": "colour-markers", "classes": [{"rgb_min": [0, 0, ")" + secret +
           R"("], "rgb_max": [9, 9, 9]}]})",
       "classes[0].rgb_min[2] must be an integer 0..255, got a string"},
      {"more than 1 MiB",
       R"({"format": "colour-markers", "pad": ")" + std::string(1 << 20, ' ') + R"("})",
       "bytes, more than the limit of 1048576"},
      {"an unterminated long text", "{\"format\": \"" + secret,
       "not a colour-marker model (the file is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rknn_context ctx = 0;
    EXPECT_EQ(init(c.text, &ctx), RKNN_ERR_MODEL_INVALID);
    const std::string error = rknn_standin_last_error();
    EXPECT_NE(error.find(c.reason), std::string::npos) << "last error: " << error;
    // The bound shows that the message does not grow with the file, whose texts here reach 80000
    // characters and more.
    EXPECT_LT(error.size(), 400u) << "last error: " << error;
    EXPECT_EQ(error.find("xxxx"), std::string::npos);
    EXPECT_EQ(ctx, 0u);
  }
  // The deepest a real model goes, and a little more, still loads.
  Loaded nested(model("12", "20", "0", R"("candidate-major", "note": [[[[[[[[[[[1]]]]]]]]]]])"));
  // The layout argument is pasted in unquoted, so it can carry a second member, "note", after the
  // layout. The load shows both that nesting within the limit passes and that a member the model
  // does not use is no error.
  EXPECT_NE(nested.ctx(), 0u);
}

TEST(StandinModelFile, WellFormedModelLoadsWithOneInputAndOneOutput) {
  rknn_context ctx = 0;
  // ASSERT, because the rest of the test has no meaning without a context.
  ASSERT_EQ(init(model(), &ctx), RKNN_SUCC);
  EXPECT_NE(ctx, 0u);
  rknn_input_output_num num{};
  ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof(num)), RKNN_SUCC);
  EXPECT_EQ(num.n_input, 1u);
  EXPECT_EQ(num.n_output, 1u);
  EXPECT_EQ(rknn_destroy(ctx), RKNN_SUCC);
  // The handle is stale from here on. The runtime has to recognise that and answer with an error,
  // for a second destroy as well as for a run.
  EXPECT_EQ(rknn_destroy(ctx), RKNN_ERR_CTX_INVALID);
  EXPECT_EQ(rknn_run(ctx, nullptr), RKNN_ERR_CTX_INVALID);
}

TEST(StandinModelFile, OutputShapeFollowsTheLayout) {
  struct Case {
    const char* name;
    std::string layout;  // JSON value, empty: member missing
    // The first dimension is the batch of 1. The 6 is four box values plus one score for each of
    // the two classes, and the 20 is the model's "rows".
    std::vector<uint32_t> dims;
  } cases[] = {
      {"missing: candidate-major", "", {1, 20, 6}},
      {"candidate-major", "\"candidate-major\"", {1, 20, 6}},
      {"attribute-major", "\"attribute-major\"", {1, 6, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded m(model("12", "20", "0", c.layout));
    rknn_tensor_attr attr{};
    // The index is an input of this query: it selects the output to describe, and the other fields
    // are filled in by the call.
    attr.index = 0;
    ASSERT_EQ(rknn_query(m.ctx(), RKNN_QUERY_OUTPUT_ATTR, &attr, sizeof(attr)), RKNN_SUCC);
    EXPECT_EQ(attr.index, 0u);
    // Only the first n_dims entries of the fixed array are compared. The element count and the
    // byte size below are the same for both layouts: 120 values, 480 bytes.
    EXPECT_EQ(std::vector<uint32_t>(attr.dims, attr.dims + attr.n_dims), c.dims);
    EXPECT_EQ(attr.n_elems, 20u * 6);
    EXPECT_EQ(attr.size, 20u * 6 * sizeof(float));
    EXPECT_EQ(attr.type, RKNN_TENSOR_FLOAT32);
    EXPECT_STREQ(attr.name, "output0");
  }
  Loaded m(model());
  rknn_tensor_attr second{};
  // The model has one output, so index 1 is the first one out of range.
  second.index = 1;
  EXPECT_EQ(rknn_query(m.ctx(), RKNN_QUERY_OUTPUT_ATTR, &second, sizeof(second)),
            RKNN_ERR_PARAM_INVALID);
  EXPECT_EQ(second.n_dims, 0u) << "a refused query fills nothing";
  // The command decides which struct is filled, so a size that belongs to another struct has to be
  // refused before anything is written into it.
  rknn_input_output_num tooSmall{};
  EXPECT_EQ(rknn_query(m.ctx(), RKNN_QUERY_OUTPUT_ATTR, &tooSmall, sizeof(tooSmall)),
            RKNN_ERR_PARAM_INVALID);
  EXPECT_EQ(rknn_query(m.ctx(), RKNN_QUERY_OUTPUT_ATTR, nullptr, sizeof(rknn_tensor_attr)),
            RKNN_ERR_PARAM_INVALID);
}

// The same image through both layouts: the attribute-major tensor is the
// candidate-major one transposed, value for value.
TEST(StandinRun, AttributeMajorOutputIsTheTransposedTensor) {
  // The minimum area is 1 because the blue box has only 3 * 2 = 6 pixels and would be dropped at
  // the default of 12.
  Loaded rowsFirst(model("1", "20", "0", "\"candidate-major\""));
  Loaded valuesFirst(model("1", "20", "0", "\"attribute-major\""));
  Image image;
  image.Fill(10, 5, 19, 8, kYellow);
  image.Fill(40, 30, 44, 34, kYellow);
  image.Fill(50, 0, 52, 1, kBlue);
  const std::vector<float> byRow = rowsFirst.Run(image);
  const std::vector<float> byValue = valuesFirst.Run(image);
  ASSERT_EQ(byRow.size(), 20u * 6);
  ASSERT_EQ(byValue.size(), 20u * 6);
  // Checks one known row first, so that the comparison below cannot pass on two tensors of zeros.
  // Blue comes third because class 1 follows both class 0 boxes. Its columns 50..52 give the
  // centre (50 + 53) / 2 = 51.5.
  EXPECT_EQ(row(byRow, 2), (std::vector<float>{51.5f, 1, 3, 2, 0, 0.9f}));
  for (std::size_t r = 0; r < 20; ++r) {
    for (std::size_t k = 0; k < 6; ++k) {
      // For candidate 2 and value 5, the second score, this compares byValue[5 * 20 + 2 = 102]
      // with byRow[2 * 6 + 5 = 17].
      ASSERT_EQ(byValue[k * 20 + r], byRow[r * 6 + k]) << "candidate " << r << ", value " << k;
    }
  }
}

TEST(StandinRun, ComponentBoxIsContinuousCentreAndSize) {
  Loaded m(model());
  Image image;
  image.Fill(10, 5, 19, 8, kYellow);  // columns 10..19, rows 5..8
  const std::vector<float> out = m.Run(image);
  ASSERT_EQ(out.size(), 20u * 6);
  // A box reaches from the left edge of its first pixel to the right edge of its last: the centre
  // is (10 + 20) / 2 = 15 across and (5 + 9) / 2 = 7 down, the size 10 by 4. Taking the inclusive
  // ends 10 and 19 as they are would give 14.5 and a width of 9.
  EXPECT_EQ(row(out, 0), (std::vector<float>{15, 7, 10, 4, 0.9f, 0}));
  EXPECT_EQ(row(out, 1), std::vector<float>(6, 0.0f)) << "zero rows follow the candidates";
  EXPECT_EQ(row(out, 19), std::vector<float>(6, 0.0f));
}

TEST(StandinRun, CandidatesOrderedByClassThenTopThenLeft) {
  // The blue box has only 6 pixels, so the minimum area is lowered to 1 to keep it.
  Loaded m(model("1"));
  Image image;
  // The boxes are painted in an order that differs from the expected one, so the output order
  // cannot come from the painting.
  image.Fill(40, 30, 44, 34, kYellow);  // class 0, lower
  image.Fill(30, 2, 33, 5, kYellow);    // class 0, top 2, right
  image.Fill(2, 2, 5, 5, kYellow);      // class 0, top 2, left
  image.Fill(50, 0, 52, 1, kBlue);      // class 1, above every class-0 box
  const std::vector<float> out = m.Run(image);
  ASSERT_EQ(out.size(), 20u * 6);
  // Both upper yellow boxes start at row 2, so the left edge decides: column 2 comes before column
  // 30. The lower box follows, and blue is last despite its top at row 0, because the class is
  // compared first.
  EXPECT_EQ(row(out, 0), (std::vector<float>{4, 4, 4, 4, 0.9f, 0}));
  EXPECT_EQ(row(out, 1), (std::vector<float>{32, 4, 4, 4, 0.9f, 0}));
  EXPECT_EQ(row(out, 2), (std::vector<float>{42.5f, 32.5f, 5, 5, 0.9f, 0}));
  EXPECT_EQ(row(out, 3), (std::vector<float>{51.5f, 1, 3, 2, 0, 0.9f}));
  EXPECT_EQ(row(out, 4), std::vector<float>(6, 0.0f));
}

TEST(StandinRun, MaskAndComponentRules) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below must not capture anything.
    void (*paint)(Image&);
    std::vector<std::vector<float>> rows;  // expected candidate rows
  } cases[] = {
      {"11 pixels are below min_area 12", [](Image& im) { im.Fill(0, 0, 10, 0, kYellow); }, {}},
      {"12 pixels are kept",
       [](Image& im) { im.Fill(0, 0, 11, 0, kYellow); },
       {{6, 0.5f, 12, 1, 0.9f, 0}}},
      {"diagonal neighbours join (8-connected)",
       [](Image& im) {
         // Twelve pixels that touch only at their corners. If corners did not join, each would be
         // a component of area 1 and all would be dropped. The area counts pixels, here 12, and
         // not the 144 of the box.
         for (int i = 0; i < 12; ++i) im.Set(20 + i, 30 + i, kYellow);
       },
       {{26, 36, 12, 12, 0.9f, 0}}},
      {"anti-diagonal neighbours join",
       [](Image& im) {
         // The columns run from 40 down to 29, so the centre is (29 + 41) / 2 = 35. Joining
         // towards the lower left is a separate direction from the case above.
         for (int i = 0; i < 12; ++i) im.Set(40 - i, 10 + i, kYellow);
       },
       {{35, 16, 12, 12, 0.9f, 0}}},
      {"arms of a U meet at the bottom: one component",
       [](Image& im) {
         // Read from the top, the arms look like two components for ten rows and only meet in row
         // 10. Without merging them there would be more than one box.
         im.Fill(0, 0, 1, 9, kYellow);
         im.Fill(8, 0, 9, 9, kYellow);
         im.Fill(0, 10, 9, 11, kYellow);
       },
       {{5, 6, 10, 12, 0.9f, 0}}},
      {"a ring around a hole of another colour",
       [](Image& im) {
         // The yellow ring keeps 100 - 36 = 64 pixels and its full 10 by 10 box. The blue fill is
         // a component of its own class with the same centre.
         im.Fill(20, 20, 29, 29, kYellow);
         im.Fill(22, 22, 27, 27, kBlue);
       },
       {{25, 25, 10, 10, 0.9f, 0}, {25, 25, 6, 6, 0, 0.9f}}},
      {"range ends are inclusive",
       [](Image& im) {
         // Two strips of 6 pixels, one at the exact minimum of every channel and one at the exact
         // maximum. If either end were exclusive, the 6 pixels left would be below min_area and no
         // row would come out.
         im.Fill(0, 0, 5, 0, {200, 150, 0});
         im.Fill(6, 0, 11, 0, {255, 230, 120});
       },
       {{6, 0.5f, 12, 1, 0.9f, 0}}},
      {"one step outside the range breaks the mask",
       [](Image& im) {
         im.Fill(0, 0, 11, 0, kYellow);
         // Red 199 is one below the minimum of 200 while green and blue still fit, so one channel
         // out of range is enough to exclude a pixel. Both remaining parts are below 12.
         im.Set(6, 0, {199, 190, 60});  // splits 12 into 6 + 5
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded m(model());
    Image image;
    c.paint(image);
    const std::vector<float> out = m.Run(image);
    ASSERT_EQ(out.size(), 20u * 6);
    for (std::size_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(row(out, r), c.rows[r]);
    // The row after the expected ones must be zero, so a surplus candidate fails the case. Where
    // no rows are expected, this is row 0.
    EXPECT_EQ(row(out, c.rows.size()), std::vector<float>(6, 0.0f));
  }
}

TEST(StandinRun, OverlappingRangesCountAPixelForEveryClass) {
  const std::string both = R"({"format": "colour-markers",
    "classes": [{"rgb_min": [0, 0, 0], "rgb_max": [255, 255, 100]},
                {"rgb_min": [0, 0, 50], "rgb_max": [255, 255, 255]}],
    "min_area": 4, "score": 0.7, "rows": 4, "fail_every_n_runs": 0})";
  Loaded m(both);
  Image image;
  // Black is in class 0 only: its blue of 0 is within 0..100 but below the 50 where class 1
  // begins.
  image.Fill(0, 0, kSide - 1, kSide - 1, {0, 0, 0});
  // A blue of 70 lies in both 0..100 and 50..255. The square has 4 pixels, just enough for this
  // model's min_area of 4.
  image.Fill(8, 8, 9, 9, {10, 10, 70});  // in both ranges
  const std::vector<float> out = m.Run(image);
  ASSERT_EQ(out.size(), 4u * 6);
  // Class 0 sees the whole black image as one component; class 1 only the square.
  EXPECT_EQ(row(out, 0), (std::vector<float>{32, 32, 64, 64, 0.7f, 0}));
  EXPECT_EQ(row(out, 1), (std::vector<float>{9, 9, 2, 2, 0, 0.7f}));
}

TEST(StandinRun, CandidatesBeyondRowsAreCut) {
  Loaded m(model("1", "3"));
  Image image;
  // Squares of 2 by 2 pixels at columns 0, 10, 20, 30 and 40. With 3 rows the last one kept starts
  // at column 20, so its centre is (20 + 22) / 2 = 21.
  for (int i = 0; i < 5; ++i) image.Fill(i * 10, 0, i * 10 + 1, 1, kYellow);
  const std::vector<float> out = m.Run(image);
  ASSERT_EQ(out.size(), 3u * 6);
  EXPECT_EQ(row(out, 2), (std::vector<float>{21, 1, 2, 2, 0.9f, 0}));
}

TEST(StandinRun, EveryNthRunFails) {
  Loaded m(model("12", "20", "3"));
  Image image;
  std::vector<int> results;
  // Seven runs with a period of 3: the third and the sixth fail. The run after a failure works
  // again, so the failure does not stick to the context.
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(setInput(m.ctx(), image.bytes), RKNN_SUCC);
    results.push_back(rknn_run(m.ctx(), nullptr));
    if (results.back() != RKNN_SUCC) {
      rknn_output out{};
      // The run before a failed one succeeded, so this also shows that its older result is not
      // handed out again.
      EXPECT_EQ(rknn_outputs_get(m.ctx(), 1, &out, nullptr), RKNN_ERR_OUTPUT_INVALID)
          << "a failed run leaves no outputs";
    }
  }
  EXPECT_EQ(results, (std::vector<int>{0, 0, RKNN_ERR_FAIL, 0, 0, RKNN_ERR_FAIL, 0}));
}

TEST(StandinCalls, WrongCallsAreRefused) {
  Loaded m(model());
  Image image;
  rknn_output out{};
  // These two calls must come before the first valid input and the first run, since each checks a
  // state that is gone afterwards.
  EXPECT_EQ(rknn_run(m.ctx(), nullptr), RKNN_ERR_INPUT_INVALID) << "no input set yet";
  EXPECT_EQ(rknn_outputs_get(m.ctx(), 1, &out, nullptr), RKNN_ERR_OUTPUT_INVALID);

  // Each change spoils one field of an otherwise valid input. Taking off 3 bytes leaves 4095 whole
  // pixels, which is no square; taking off 1 leaves 12287 bytes, which 3 does not divide. The
  // unchanged case stands last because the run after the loop needs its input.
  struct Case {
    const char* name;
    void (*change)(rknn_input&);
    int result;
  } cases[] = {
      {"not square", [](rknn_input& in) { in.size -= 3; }, RKNN_ERR_INPUT_INVALID},
      {"not whole pixels", [](rknn_input& in) { in.size -= 1; }, RKNN_ERR_INPUT_INVALID},
      {"float type", [](rknn_input& in) { in.type = RKNN_TENSOR_FLOAT32; }, RKNN_ERR_INPUT_INVALID},
      {"planar layout", [](rknn_input& in) { in.fmt = RKNN_TENSOR_NCHW; }, RKNN_ERR_INPUT_INVALID},
      {"pass-through", [](rknn_input& in) { in.pass_through = 1; }, RKNN_ERR_INPUT_INVALID},
      {"no buffer", [](rknn_input& in) { in.buf = nullptr; }, RKNN_ERR_INPUT_INVALID},
      {"unchanged", [](rknn_input&) {}, RKNN_SUCC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rknn_input in{};
    in.buf = image.bytes.data();
    in.size = static_cast<uint32_t>(image.bytes.size());
    in.type = RKNN_TENSOR_UINT8;
    in.fmt = RKNN_TENSOR_NHWC;
    c.change(in);
    EXPECT_EQ(rknn_inputs_set(m.ctx(), 1, &in), c.result);
  }
  rknn_input two[2] = {};
  // The refused call leaves the earlier input in place, as the successful run on the next line
  // shows.
  EXPECT_EQ(rknn_inputs_set(m.ctx(), 2, two), RKNN_ERR_PARAM_INVALID);
  ASSERT_EQ(rknn_run(m.ctx(), nullptr), RKNN_SUCC);
  rknn_output outs[2] = {};
  // Asked after a successful run, so the count is the only thing wrong: the model has exactly one
  // output.
  EXPECT_EQ(rknn_outputs_get(m.ctx(), 2, outs, nullptr), RKNN_ERR_PARAM_INVALID);
  EXPECT_EQ(rknn_outputs_get(m.ctx(), 0, outs, nullptr), RKNN_ERR_PARAM_INVALID);
  // A single int is smaller than the struct with the two counts that this command fills.
  int notNumbers = 0;
  EXPECT_EQ(rknn_query(m.ctx(), RKNN_QUERY_IN_OUT_NUM, &notNumbers, sizeof(notNumbers)),
            RKNN_ERR_PARAM_INVALID);
  rknn_tensor_attr attr{};
  EXPECT_EQ(rknn_query(m.ctx(), static_cast<rknn_query_cmd>(1), &attr, sizeof(attr)),
            RKNN_ERR_PARAM_INVALID)
      << "a command the stand-in does not answer";
  EXPECT_EQ(init(model(), nullptr), RKNN_ERR_PARAM_INVALID);
}

TEST(StandinCalls, OutputBufferIsLentUntilReleaseOrCopiedWhenPreallocated) {
  Loaded m(model());
  Image image;
  image.Fill(10, 5, 19, 8, kYellow);
  ASSERT_EQ(setInput(m.ctx(), image.bytes), RKNN_SUCC);
  ASSERT_EQ(rknn_run(m.ctx(), nullptr), RKNN_SUCC);

  // With is_prealloc at 0 the runtime supplies the buffer. The caller may read it until the
  // release, which then clears both the pointer and the size.
  rknn_output lent{};
  ASSERT_EQ(rknn_outputs_get(m.ctx(), 1, &lent, nullptr), RKNN_SUCC);
  ASSERT_NE(lent.buf, nullptr);
  EXPECT_EQ(lent.size, 20u * 6 * sizeof(float));
  EXPECT_EQ(static_cast<const float*>(lent.buf)[0], 15.0f);
  EXPECT_EQ(rknn_outputs_release(m.ctx(), 1, &lent), RKNN_SUCC);
  EXPECT_EQ(lent.buf, nullptr);
  EXPECT_EQ(lent.size, 0u);

  // Filled with -1, a value the model does not produce here, so the 0 found at mine[6] proves that
  // the empty rows are written too and not just skipped.
  std::vector<float> mine(20 * 6, -1.0f);
  rknn_output own{};
  own.is_prealloc = 1;
  own.buf = mine.data();
  // One float short: 476 bytes where 480 are needed. The second attempt succeeds without another
  // run, so a refused fetch does not use up the result.
  own.size = static_cast<uint32_t>(mine.size() * sizeof(float)) - 4;
  EXPECT_EQ(rknn_outputs_get(m.ctx(), 1, &own, nullptr), RKNN_ERR_OUTPUT_INVALID) << "too small";
  own.size += 4;
  ASSERT_EQ(rknn_outputs_get(m.ctx(), 1, &own, nullptr), RKNN_SUCC);
  EXPECT_EQ(mine[0], 15.0f);
  EXPECT_EQ(mine[6], 0.0f);
  EXPECT_EQ(rknn_outputs_release(m.ctx(), 1, &own), RKNN_SUCC);
  EXPECT_EQ(own.buf, mine.data()) << "a preallocated buffer stays the caller's";
}

TEST(StandinCalls, ContextsOnDifferentThreadsRunIndependently) {
  // Each thread loads, runs and destroys its own contexts while the others do.
  std::vector<int> failures(4, 0);
  // Each thread writes only its own element of failures, and the vector is not resized while they
  // run, so no lock is needed.
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    // The loop variable changes while the threads run, so t is captured by value. failures is
    // captured by reference and outlives the threads because they are joined below.
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 10; ++round) {
        Loaded m(model("1", "8"));
        Image image;
        // Every thread paints at its own place: columns t and t + 1 give the centre t + 1, so a
        // result from another thread's context would show. The 4 pixels need the minimum area of
        // 1.
        image.Fill(static_cast<int>(t), 0, static_cast<int>(t) + 1, 1, kBlue);
        const std::vector<float> out = m.Run(image);
        // The size is compared first, so a failed run with an empty result is counted and not
        // indexed.
        if (out.size() != 8u * 6 || out[0] != static_cast<float>(t) + 1 || out[5] != 0.9f) {
          ++failures[t];
        }
      }
    });
  }
  // The counts may be read only after every thread has ended.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
