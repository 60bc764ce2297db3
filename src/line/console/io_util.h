// Console and file-system steps shared by the writers of the service: the
// stream source's console lines, the recorder's segments, the live frame
// and the crossing log. For the modules of the frame path (source,
// recorder, outputs); the rest of the service writes its lines through
// console.h.
//
// Threads: any; the functions share no state. Nothing throws.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "shared/common/error.h"

namespace outputs {

// Writes one whole console line with a single call and flushes it, so that
// lines printed by other threads never land inside it.
void printLine(std::ostream& out, const std::string& line);

// Creates `dir` and every missing parent with permissions 0755 (subject to
// the umask), like `mkdir -p`. An empty `dir` (a file in the working
// directory) needs nothing. Fails with "mkdir <path>: <reason>" naming the
// component that could not be made.
[[nodiscard]] common::Status makeDirs(const std::string& dir);

// The directory part of a file path ("" for a bare file name).
[[nodiscard]] std::string parentDir(const std::string& path);

// Writes all of `bytes` to the open descriptor, retrying short writes and
// interrupted calls. Fails with the reason of the failing write.
[[nodiscard]] common::Status writeAll(int fd, std::string_view bytes);

// "<what> <path>: <strerror(err)>", the form of every file error here.
[[nodiscard]] common::Error fileError(const char* what, const std::string& path, int err);

}  // namespace outputs
