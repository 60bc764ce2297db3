// File-system helpers of the batch store. Internal to the batchstore module.
// Error texts read "<operation> <path>: <system message>".
#pragma once

#include <string>

#include "common/error.h"

namespace batchstore {

// Creates the directory that holds `path` and all missing parents, each
// with permissions 0755 (subject to the umask). Nothing to do for a path
// without a directory part or whose directory exists.
[[nodiscard]] common::Status makeParentDirs(const std::string& path);

// The whole content of the file at `path`. kNotFound when it does not exist.
[[nodiscard]] common::Result<std::string> readFile(const std::string& path);

// Replaces the file at `path` with `content` so that a reader, also after a
// crash or power cut, finds either the old or the new content: writes
// "<path>.tmp" in the same directory (created 0644, subject to the umask),
// flushes it to the device, and renames it over `path`.
[[nodiscard]] common::Status replaceFile(const std::string& path, const std::string& content);

// Deletes the file at `path`; a failure, a missing file included, is ignored.
void removeFile(const std::string& path);

}  // namespace batchstore
