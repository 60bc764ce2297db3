// The answer to a request's Range header over a file of a known size, by
// the rules of HTTP (RFC 9110, section 14).
//
// Only the "bytes" unit and a single range are served:
//  - no Range header, another unit, text that is no range set, an If-Range
//    (the server sends no validator it could match), or several ranges: the
//    whole file (200);
//  - "bytes=F-L", "bytes=F-": from F to L, the end clamped to the file's
//    last byte (206); a start at or past the size: not satisfiable (416);
//  - "bytes=-N": the last N bytes, the whole file when it is shorter (206);
//    N = 0, or an empty file: not satisfiable (416).
// Numbers of any length are read (a huge one saturates). Pure functions;
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace web {

struct ByteRange {
  enum class Kind { kWhole, kPart, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  int64_t first = 0;   // kPart: the first byte sent
  int64_t length = 0;  // kPart: the bytes sent (at least 1)
};

// range: the Range header's value ("" when absent); ifRange: whether the
// request has an If-Range header. size: the file's size in bytes.
[[nodiscard]] ByteRange ResolveByteRange(std::string_view range, bool ifRange, int64_t size);

// "bytes F-L/SIZE" for a part, "bytes */SIZE" for a range not satisfiable.
[[nodiscard]] std::string ContentRange(const ByteRange& range, int64_t size);

}  // namespace web
