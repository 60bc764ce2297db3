/*
 * Decodes just enough of the Protocol Buffers wire format to learn a model's IR version, its input
 * and output shapes and its class names. Reader walks the fields of one message; fieldsOf collects
 * those of one kind, and the readers above it descend a level by calling it again on a field's
 * bytes. The decoded bytes are views into the caller's buffer, which must outlive them, while
 * ModelFileInfo holds copies. The second half parses the "names" text, and gives an empty list
 * where the decoder gives an error.
 */
#include "line/onnx/model_file.h"

#include <cctype>
#include <map>
#include <optional>
#include <set>

namespace onnx {
namespace {

// One field of a Protocol Buffers message.
struct Field {
  std::uint32_t number = 0;
  std::uint32_t wireType = 0;  // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  // One Field is reused from call to call, and next() writes only the member that belongs to the
  // wire type. The other keeps an earlier field's value, so check wireType before reading either.
  std::uint64_t varint = 0;    // wire type 0
  std::string_view bytes;      // wire type 2
};

// Walks the fields of one message; next() is false at the end or on a
// malformed field, after which ok() tells which.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool next(Field& field) {
    if (pos_ >= data_.size() || failed_) return false;
    std::uint64_t key = 0;
    // A key holds the field number above three bits of wire type: byte 0x3A is 58, so number 58 >>
    // 3 = 7 and type 58 & 7 = 2. Numbers run from 1 to 2^29 - 1.
    if (!varint(key) || (key >> 3) == 0 || (key >> 3) > 0x1FFFFFFF) return fail();
    field.number = static_cast<std::uint32_t>(key >> 3);
    field.wireType = static_cast<std::uint32_t>(key & 7);
    switch (field.wireType) {
      case 0:
        return varint(field.varint) || fail();
      case 1:
        return skip(8);
      case 5:
        return skip(4);
      case 2: {
        std::uint64_t length = 0;
        // The length is compared with what is left, not added to pos_, because a huge length would
        // wrap the sum. pos_ never passes the size, so the subtraction cannot wrap.
        if (!varint(length) || length > data_.size() - pos_) return fail();
        field.bytes = data_.substr(pos_, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return true;
      }
      default:
        return fail();  // groups (3, 4) are not used by onnx.proto; 6 and 7 do not exist
    }
  }

  bool ok() const { return !failed_; }

 private:
  // Seven bits per byte, lowest group first, with the top bit set while more follow: 0xAC 0x02
  // gives 44 + (2 << 7) = 300. A number that still continues after ten bytes, or runs into the end
  // of the data, is refused.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return false;
      const auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(std::size_t n) {
    if (n > data_.size() - pos_) return fail();
    pos_ += n;
    return true;
  }
  // Returns false so that callers can return it directly. The flag is never cleared: after one
  // failure next() stays false.
  bool fail() {
    failed_ = true;
    return false;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// A message's fields with the given wire type and number; nullopt when the
// message is malformed.
std::optional<std::vector<Field>> fieldsOf(std::string_view message, std::uint32_t number,
                                           std::uint32_t wireType) {
  std::vector<Field> out;
  Reader reader(message);
  Field field;
  while (reader.next(field)) {
    // Matches stay in file order. A field with the right number but another wire type is passed
    // over, not treated as an error.
    if (field.number == number && field.wireType == wireType) out.push_back(field);
  }
  // Damage after the last match still discards the matches already found.
  if (!reader.ok()) return std::nullopt;
  return out;
}

// ValueInfoProto: name (1), type (2) -> TypeProto.tensor_type (1) -> shape (2) -> dim (1) ->
// dim_value (1) or dim_param (2).
struct ValueInfo {
  std::string name;
  std::vector<std::int64_t> dims;
};

// Goes down one message level at a time. A level that is absent ends the search with the dims
// still empty, which is valid; a level that is malformed gives nullopt.
std::optional<ValueInfo> readValueInfo(std::string_view message) {
  ValueInfo info;
  auto names = fieldsOf(message, 1, 2);
  auto types = fieldsOf(message, 2, 2);
  if (!names || !types) return std::nullopt;
  if (!names->empty()) info.name = std::string(names->front().bytes);
  if (types->empty()) return info;
  auto tensors = fieldsOf(types->front().bytes, 1, 2);
  if (!tensors) return std::nullopt;
  if (tensors->empty()) return info;
  auto shapes = fieldsOf(tensors->front().bytes, 2, 2);
  if (!shapes) return std::nullopt;
  if (shapes->empty()) return info;
  auto dims = fieldsOf(shapes->front().bytes, 1, 2);
  if (!dims) return std::nullopt;
  for (const Field& dim : *dims) {
    auto values = fieldsOf(dim.bytes, 1, 0);
    if (!values) return std::nullopt;
    // A dimension without dim_value is open, whether it has a name or nothing at all. One entry is
    // pushed for each dimension, so the rank is kept.
    info.dims.push_back(values->empty() ? kOpenDim
                                        : static_cast<std::int64_t>(values->front().varint));
  }
  return info;
}

common::Error notOnnx(const std::string& why) {
  return common::Error{"not an ONNX model (" + why + ")", common::ErrorKind::kInvalid};
}

// The graph's declared first real input and first output.
common::Result<void> readGraph(std::string_view graph, ModelFileInfo& info) {
  // Field numbers of the graph message: 1 nodes, 5 initializers, 11 inputs, 12 outputs. Each call
  // walks the whole graph once.
  auto nodes = fieldsOf(graph, 1, 2);
  auto initializers = fieldsOf(graph, 5, 2);
  auto inputs = fieldsOf(graph, 11, 2);
  auto outputs = fieldsOf(graph, 12, 2);
  if (!nodes || !initializers || !inputs || !outputs) {
    return std::unexpected(notOnnx("a truncated or corrupt graph"));
  }
  if (nodes->empty()) return std::unexpected(notOnnx("the graph has no nodes"));
  if (inputs->empty() || outputs->empty()) {
    return std::unexpected(notOnnx("the graph declares no inputs or no outputs"));
  }
  // Older exports list the weights among the inputs too.
  std::set<std::string_view> weights;
  for (const Field& init : *initializers) {
    auto name = fieldsOf(init.bytes, 8, 2);
    if (name && !name->empty()) weights.insert(name->front().bytes);
  }
  for (const Field& input : *inputs) {
    auto value = readValueInfo(input.bytes);
    if (!value) return std::unexpected(notOnnx("a corrupt input declaration"));
    // If every input is a weight, inputDims stays empty and no error is given here; LoadModel's
    // shape check then refuses the model.
    if (weights.count(value->name) != 0) continue;
    info.inputDims = value->dims;
    break;
  }
  auto output = readValueInfo(outputs->front().bytes);
  if (!output) return std::unexpected(notOnnx("a corrupt output declaration"));
  info.outputDims = output->dims;
  return {};
}

}  // namespace

common::Result<ModelFileInfo> ReadModelFileInfo(std::string_view bytes) {
  ModelFileInfo info;
  bool hasIr = false;
  std::string_view graph;
  Reader reader(bytes);
  Field field;
  while (reader.next(field)) {
    if (field.number == 1 && field.wireType == 0) {
      info.irVersion = static_cast<std::int64_t>(field.varint);
      hasIr = true;
    } else if (field.number == 7 && field.wireType == 2) {
      // Only a view is kept, and a later graph field replaces an earlier one. It is decoded after
      // the loop, once the whole outer message has proved well formed.
      graph = field.bytes;
    } else if (field.number == 14 && field.wireType == 2) {
      auto key = fieldsOf(field.bytes, 1, 2);
      auto value = fieldsOf(field.bytes, 2, 2);
      // A metadata entry that is damaged or has another key is ignored, so it cannot make the file
      // unreadable.
      if (key && value && !key->empty() && !value->empty() && key->front().bytes == "names") {
        info.names = std::string(value->front().bytes);
      }
    }
  }
  // A file cut inside the graph ends up here: the graph's length is larger than the bytes left,
  // and next() fails.
  if (!reader.ok()) return std::unexpected(notOnnx("a truncated or corrupt file"));
  if (!hasIr || graph.empty()) return std::unexpected(notOnnx("no IR version or no graph"));
  auto read = readGraph(graph, info);
  if (!read) return std::unexpected(read.error());
  return info;
}

namespace {

void skipSpaces(std::string_view text, std::size_t& i) {
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
}

// A quoted name at text[i] ('...' or "..."), without escapes.
std::optional<std::string> quotedName(std::string_view text, std::size_t& i) {
  // On success i is left just past the closing quote. Only the quote that opened the name closes
  // it, so "it's" in double quotes is read whole.
  if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) return std::nullopt;
  const char quote = text[i++];
  const std::size_t end = text.find(quote, i);
  if (end == std::string_view::npos) return std::nullopt;
  std::string name(text.substr(i, end - i));
  i = end + 1;
  return name;
}

// {0: 'a', 1: 'b'} or {"0": "a"}: index, separator, name, repeated.
std::vector<std::string> dictNames(std::string_view text, std::size_t i) {
  // Sorted by index, so entries may come in any order; a repeated index keeps its last name.
  std::map<int, std::string> byIndex;
  while (true) {
    skipSpaces(text, i);
    if (i < text.size() && text[i] == '}') break;
    const bool quotedKey = i < text.size() && (text[i] == '\'' || text[i] == '"');
    if (quotedKey) ++i;
    int index = 0;
    std::size_t digits = 0;
    // Six digits at most keep the index far inside the range of int.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0 &&
           digits < 6) {
      index = index * 10 + (text[i++] - '0');
      ++digits;
    }
    // Text that ends without a closing brace also stops here, which is what ends the loop.
    if (digits == 0) return {};
    if (quotedKey) ++i;
    skipSpaces(text, i);
    if (i >= text.size() || text[i++] != ':') return {};
    skipSpaces(text, i);
    auto name = quotedName(text, i);
    if (!name) return {};
    byIndex[index] = *name;
    skipSpaces(text, i);
    if (i < text.size() && text[i] == ',') ++i;
  }
  std::vector<std::string> names;
  for (const auto& [index, name] : byIndex) {
    // With {0: 'a', 2: 'c'} index 2 arrives when one name is stored, and the whole list is
    // dropped.
    if (index != static_cast<int>(names.size())) return {};  // indices must run 0, 1, ...
    names.push_back(name);
  }
  return names;
}

// ['a', 'b'] or ["a", "b"].
std::vector<std::string> listNames(std::string_view text, std::size_t i) {
  std::vector<std::string> names;
  while (true) {
    skipSpaces(text, i);
    if (i < text.size() && text[i] == ']') return names;
    auto name = quotedName(text, i);
    // Reached at the end of the text too, so an unclosed list gives no names rather than a partial
    // list.
    if (!name) return {};
    names.push_back(*name);
    skipSpaces(text, i);
    if (i < text.size() && text[i] == ',') ++i;
  }
}

}  // namespace

std::vector<std::string> ParseClassNames(std::string_view text) {
  std::size_t i = 0;
  skipSpaces(text, i);
  if (i >= text.size()) return {};
  if (text[i] == '{') return dictNames(text, i + 1);
  if (text[i] == '[') return listNames(text, i + 1);
  return {};
}

}  // namespace onnx
