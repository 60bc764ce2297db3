// Inside the onnx module (used by the runner and its tests): what an ONNX
// file declares about itself, read from its bytes without an inference
// engine: the graph's input and output shapes and the export's metadata.
//
// ONNX files are Protocol Buffers (onnx.proto's ModelProto); only the few
// fields below are decoded, everything else is skipped by its wire type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/common/error.h"

namespace onnx {

// A dimension the file leaves open (a name such as "batch", or nothing).
inline constexpr std::int64_t kOpenDim = -1;

struct ModelFileInfo {
  std::int64_t irVersion = 0;
  std::vector<std::int64_t> inputDims;   // of the first input that is not a weight
  std::vector<std::int64_t> outputDims;  // of the first output, as declared
  std::string names;                     // metadata "names" ("{0: 'chicken', ...}"); may be empty
};

// Reads `bytes` as a ModelProto. Fails with "not an ONNX model (...)" when
// the bytes are no Protocol Buffers message, or one without an IR version
// or a graph with nodes, inputs and outputs ("a truncated or corrupt
// file" is what a cut-off download gives).
[[nodiscard]] common::Result<ModelFileInfo> ReadModelFileInfo(std::string_view bytes);

// The class names of an export's "names" metadata, by index: Ultralytics
// writes a Python dict ("{0: 'person', 1: 'bicycle'}"); a JSON object with
// numeric keys or a JSON list of strings are read too. Empty when the text
// is empty or cannot be read (the names are shown, never relied on).
std::vector<std::string> ParseClassNames(std::string_view text);

}  // namespace onnx
