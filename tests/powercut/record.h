// The record that the preload library writes: one header per file
// operation, followed by its name, its second name (a rename's target) and
// its data.
#pragma once

#include <cstdint>

namespace powercut {

enum class Kind : uint32_t {
  kCreate = 1,    // name is a new file, inode
  kTruncate = 2,  // inode cut (or grown) to offset bytes
  kWrite = 3,     // data written to inode at offset
  kSync = 4,      // inode's data on the device (fsync, fdatasync)
  kDirSync = 5,   // the directory's names on the device
  kRename = 6,    // name becomes name2 (a watched name either side)
  kUnlink = 7,    // name removed
  kStdout = 8,    // data written to standard output
};

struct Header {
  uint32_t kind;
  uint32_t nameSize;
  uint32_t name2Size;
  uint32_t reserved;
  uint64_t inode;
  uint64_t offset;
  uint64_t dataSize;
};

}  // namespace powercut
