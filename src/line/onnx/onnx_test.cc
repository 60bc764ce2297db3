// The ONNX runner on real ONNX files written at build time by
// tests/onnx/colour_marker_onnx.py (and run by OpenCV's DNN module): the
// export layouts it recognises, and the clear line each file it refuses gets.
#include "line/onnx/onnx.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "line/onnx/model_file.h"
#include "support/testing.h"

namespace onnx {
namespace {

using support::TempDir;

// Both directories are macros that the build must define.
const std::string kModels = KORVEL_ONNX_MODEL_DIR;
const std::string kMarkerJson = std::string(KORVEL_TEST_DATA_DIR) + "/colour_markers.json";

// A file that cannot be opened gives an empty string, not an error, so a missing model shows up as
// a failed load in the test that uses it.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // LoadModel opens the file.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A model file for a case: a generated one, or one made from it in `dir`.
std::string modelFile(const std::string& what, const TempDir& dir) {
  // The special words make a file in `dir` and return its path; other values are taken as a file
  // name among the generated models.
  if (what == "truncated") {  // a download cut off halfway
    const std::string bytes = readAll(kModels + "/colour_markers_v8.onnx");
    writeAll(dir.File("cut.onnx"), bytes.substr(0, bytes.size() / 2));
    return dir.File("cut.onnx");
  }
  if (what == "flipped") {  // a few bytes overwritten in the graph's first node
    std::string bytes = readAll(kModels + "/colour_markers_v8.onnx");
    // 0xff has the varint continuation bit set, so a key or length that starts there runs on into
    // the bytes after it. The second bound keeps a very short file from being overrun.
    for (std::size_t i = 40; i < 48 && i < bytes.size(); ++i) bytes[i] = '\xff';
    writeAll(dir.File("flipped.onnx"), bytes);
    return dir.File("flipped.onnx");
  }
  if (what == "json") {  // the stand-in's colour-marker model, named .onnx
    // Text rarely passes as a message: a leading '{' is 0x7B, which reads as field 15 with wire
    // type 3, and the reader refuses that type.
    writeAll(dir.File("markers.onnx"), readAll(kMarkerJson));
    return dir.File("markers.onnx");
  }
  if (what == "empty") {
    writeAll(dir.File("empty.onnx"), "");
    return dir.File("empty.onnx");
  }
  // Nothing writes this file, so opening it must fail.
  if (what == "missing") return dir.File("nothing-here.onnx");
  return kModels + "/" + what;
}

// One row of the table. A row with errorStart set expects a refusal, and its layout, classes,
// names and dims are not looked at; the other rows are compared in full.
struct LayoutCase {
  const char* name;
  const char* file;
  // Loaded:
  Layout layout = Layout::kYoloV8;
  int classes = 0;
  std::vector<std::string> names = {};
  std::vector<std::uint32_t> dims = {};
  // Refused (when set): the start of the error and a part of it.
  const char* errorStart = nullptr;
  // Must be set whenever errorStart is, since it is passed to find(). An empty string matches any
  // message, for the row where either the decoder or OpenCV may be the one to refuse.
  const char* errorPart = nullptr;
};

TEST(OnnxModel, LayoutsAreRecognisedAndOtherFilesRefusedWithAClearLine) {
  const std::vector<std::string> ours = {"chicken", "cutting_board"};
  // The sizes follow from the 320 pixel input: the marker models give one candidate per pixel, 320
  // * 320 = 102400, and the 80-class model gives 40 * 40 + 20 * 20 + 10 * 10 = 2100. Two classes
  // make 4 + 2 = 6 values in YOLOv8's form and 5 + 2 = 7 in YOLOv5's.
  const LayoutCase cases[] = {
      {"v8", "colour_markers_v8.onnx", Layout::kYoloV8, 2, ours, {1, 6, 320 * 320}},
      {"v5", "colour_markers_v5.onnx", Layout::kYoloV5, 2, ours, {1, 320 * 320, 7}},
      {"v8 without names",
       "colour_markers_nameless.onnx",
       Layout::kYoloV8,
       2,
       {},
       {1, 6, 320 * 320}},
      {"v8 with 80 classes", "yolov8n_shapes_320.onnx", Layout::kYoloV8, 80, {}, {1, 84, 2100}},
      {.name = "wrong shape",
       .file = "colour_markers_grid.onnx",
       .errorStart = "onnx: model output of shape 1x6x320x320 is neither YOLOv8's",
       .errorPart = "YOLOv5's 1 x N x (5 + classes)"},
      {.name = "one class",
       .file = "colour_markers_one.onnx",
       .errorStart = "onnx: the model's output 1x5x102400 holds 1 class;",
       .errorPart = "the counter needs two (0 chickens, 1 cutting boards)"},
      {.name = "truncated file",
       .file = "truncated",
       .errorStart = "onnx: ",
       .errorPart = ": not an ONNX model (a truncated or corrupt"},
      {.name = "overwritten bytes", .file = "flipped", .errorStart = "onnx: ", .errorPart = ""},
      {.name = "a colour-marker JSON file",
       .file = "json",
       .errorStart = "onnx: ",
       .errorPart = ": not an ONNX model ("},
      {.name = "empty file",
       .file = "empty",
       .errorStart = "onnx: ",
       .errorPart = ": not an ONNX model (an empty file)"},
      {.name = "missing file",
       .file = "missing",
       .errorStart = "onnx: read model file: cannot open ",
       .errorPart = "nothing-here.onnx"},
  };
  // Lives outside the loop because the files made for the cases are stored in it.
  TempDir dir;
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The 320 is only the size for files that leave theirs open. These models declare their own,
    // which the last check of the loop confirms.
    auto model = LoadModel(modelFile(c.file, dir), 320);
    if (c.errorStart != nullptr) {
      ASSERT_FALSE(model.has_value());
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(model.error().message.rfind(c.errorStart, 0), 0u) << model.error().message;
      EXPECT_NE(model.error().message.find(c.errorPart), std::string::npos)
          << model.error().message;
      // OpenCV's messages can span several lines; the error must stay on one.
      EXPECT_EQ(model.error().message.find('\n'), std::string::npos) << model.error().message;
      // The model holds no value here, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(model.has_value()) << model.error().message;
    EXPECT_EQ(model->form().layout, c.layout);
    EXPECT_EQ(model->form().numClasses, c.classes);
    EXPECT_EQ(model->classNames(), c.names);
    // These come from the trial run inside LoadModel, not from the shape that the file declares.
    EXPECT_EQ(model->outputDims(), c.dims);
    EXPECT_TRUE(model->inputSizeFromFile());
  }
}

// Shapes alone: the smaller side past the batch holds a candidate's values.
TEST(OnnxModel, OutputShapesTellTheLayout) {
  // Where ok is false, layout and classes are placeholders and are not compared.
  struct Case {
    std::vector<std::int64_t> dims;
    bool ok;
    Layout layout;
    int classes;
  } cases[] = {
      {{1, 84, 8400}, true, Layout::kYoloV8, 80},
      {{1, 6, 2100}, true, Layout::kYoloV8, 2},
      {{1, 25200, 85}, true, Layout::kYoloV5, 80},
      {{1, 6300, 7}, true, Layout::kYoloV5, 2},
      {{1, 5, 8400}, false, {}, 0},     // one class
      {{1, 8400, 6}, false, {}, 0},     // YOLOv5 with one class
      {{1, 4, 8400}, false, {}, 0},     // no class at all
      {{1, 6, 6}, false, {}, 0},        // square: cannot tell
      {{2, 6, 2100}, false, {}, 0},     // a batch of two
      {{6, 2100}, false, {}, 0},        // no batch dimension
      {{1, 6, 2100, 1}, false, {}, 0},  // four dimensions
      {{}, false, {}, 0},
      {{1, 0, 2100}, false, {}, 0},
  };
  for (const Case& c : cases) {
    auto form = RecogniseOutput(c.dims);
    // ASSERT ends the test on a mismatch, so form is never dereferenced without a value.
    ASSERT_EQ(form.has_value(), c.ok) << ::testing::PrintToString(c.dims);
    if (!c.ok) continue;
    EXPECT_EQ(form->layout, c.layout);
    EXPECT_EQ(form->numClasses, c.classes);
  }
}

TEST(OnnxModel, InferenceChecksItsInputAndStopsAfterRelease) {
  auto model = LoadModel(kModels + "/colour_markers_v8.onnx", 320);
  ASSERT_TRUE(model.has_value()) << model.error().message;
  // 320 * 320 * 3 = 307200 bytes, exactly what the model takes.
  std::vector<std::uint8_t> grey(320 * 320 * 3, 114);
  auto out = model->InferenceRGB(grey);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // Six values for each of 102400 candidates, 614400 floats in all.
  EXPECT_EQ(out->size(), 6u * 320 * 320);
  // One byte short is enough to be refused, and the message must give both sizes.
  grey.pop_back();
  auto shortInput = model->InferenceRGB(grey);
  ASSERT_FALSE(shortInput.has_value());
  EXPECT_EQ(shortInput.error().message, "onnx: input of 307199 bytes, the model takes 307200");
  model->Release();
  // The second call checks that releasing twice does no harm.
  model->Release();
  // Back to the full size, so that the released network is the only reason left to fail.
  grey.push_back(114);
  auto released = model->InferenceRGB(grey);
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().message, "onnx: model not loaded");
}

// Covers both quote styles, quoted and bare keys, lists and unordered indices. Each malformed text
// must give an empty list, not the names read before the error.
TEST(OnnxModelFile, ClassNamesFromTheExportsMetadata) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"{0: 'chicken', 1: 'cutting_board'}", {"chicken", "cutting_board"}},
      {"{1: 'b', 0: 'a'}", {"a", "b"}},
      {R"({"0": "a", "1": "b"})", {"a", "b"}},
      {R"(["a", "b", "c"])", {"a", "b", "c"}},
      {"{0: 'a', 2: 'c'}", {}},  // a gap in the indices
      {"{0: 'a', 1: }", {}},
      {"{0: 'unterminated", {}},
      {"chicken,board", {}},
      {"", {}},
  };
  // The text is printed on failure, since the rows have no names of their own.
  for (const Case& c : cases) EXPECT_EQ(ParseClassNames(c.text), c.names) << c.text;
}

TEST(OnnxModelFile, DeclaredShapesAreReadFromTheFile) {
  auto info = ReadModelFileInfo(readAll(kModels + "/colour_markers_v5.onnx"));
  ASSERT_TRUE(info.has_value()) << info.error().message;
  // These shapes are decoded from the bytes alone; no network is built in this test.
  EXPECT_EQ(info->inputDims, (std::vector<std::int64_t>{1, 3, 320, 320}));
  EXPECT_EQ(info->outputDims, (std::vector<std::int64_t>{1, 320 * 320, 7}));
  EXPECT_EQ(info->names, "{0: 'chicken', 1: 'cutting_board'}");
  // Every cut of a real file is refused, never read past its end.
  const std::string bytes = readAll(kModels + "/colour_markers_one.onnx");
  // The step is at least 1, so the loop advances even for a tiny file, and larger than size / 97,
  // so there are at most 97 cuts. A cut that falls between two top-level fields still parses, so
  // the missing IR version or graph must be what refuses it; cut 0, the empty text, is such a
  // case.
  for (std::size_t cut = 0; cut < bytes.size(); cut += bytes.size() / 97 + 1) {
    EXPECT_FALSE(ReadModelFileInfo(std::string_view(bytes).substr(0, cut)).has_value()) << cut;
  }
}

TEST(OnnxThreads, DefaultLeavesTheReaderAndTheRecorderACoreEach) {
  // Zero means the machine could not tell. The subtraction gives -2, and the lower limit makes it
  // 1.
  EXPECT_EQ(DefaultInferenceThreads(0), 1);
  EXPECT_EQ(DefaultInferenceThreads(1), 1);
  EXPECT_EQ(DefaultInferenceThreads(2), 1);
  // The first count here at which the subtraction, not the lower limit, sets a value above one: 4
  // - 2 = 2.
  EXPECT_EQ(DefaultInferenceThreads(4), 2);
  EXPECT_EQ(DefaultInferenceThreads(8), 6);
}

}  // namespace
}  // namespace onnx
