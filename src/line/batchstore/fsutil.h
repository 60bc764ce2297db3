// File-system helpers of the batch store. Internal to the batchstore module.
// Error texts read "<operation> <path>: <system message>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/common/error.h"

namespace batchstore {

// Creates the directory that holds `path` and all missing parents, each
// with permissions 0755 (subject to the umask). Nothing to do for a path
// without a directory part or whose directory exists.
[[nodiscard]] common::Status makeParentDirs(const std::string& path);

// The whole content of the file at `path`. kNotFound when it does not exist;
// kInvalid, without reading it, when it is not a regular file (a directory,
// say) or holds more than maxBytes.
[[nodiscard]] common::Result<std::string> readFile(const std::string& path,
                                                   size_t maxBytes = SIZE_MAX);

// Whether anything (file, directory, link) exists at `path`.
[[nodiscard]] bool pathExists(const std::string& path);

// Renames `from` to `to` (rename(2)); fails with "rename <from> <to>: ...".
[[nodiscard]] common::Status renameFile(const std::string& from, const std::string& to);

// Replaces the file at `path` with `content` so that a reader, also after a
// crash or power cut, finds either the old or the new content: writes
// "<path>.tmp" in the same directory (created 0644, subject to the umask),
// flushes it to the device, renames it over `path` and flushes the directory,
// so that once it returns the new content survives a power cut as well.
[[nodiscard]] common::Status replaceFile(const std::string& path, const std::string& content);

// Deletes the file at `path`; a failure, a missing file included, is ignored.
void removeFile(const std::string& path);

}  // namespace batchstore
