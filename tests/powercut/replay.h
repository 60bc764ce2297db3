// The disks that a power cut can leave: the recorder's file operations
// (record.h) replayed under a model of what reaches the device, one disk
// image per cut point, identical images kept once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "powercut/record.h"

namespace powercut {

struct Event {
  Kind kind;
  uint64_t inode = 0;
  uint64_t offset = 0;
  std::string name, name2, data;
};

// The events of a record file; nullopt when it cannot be read or is cut short.
std::optional<std::vector<Event>> ReadRecord(const std::string& path);

enum class Model {
  // Only what was synced survives: a file's data once the file was synced,
  // a creation, rename or deletion once its directory was synced.
  kStrict,
  // Name changes survive at once (a journaling file system), data only once
  // the file was synced.
  kJournaled,
};

const char* ModelName(Model model);

// File name -> content.
using Image = std::map<std::string, std::string>;

struct Cut {
  Image image;
  // The last cut point that leaves this image (the one after which the
  // service had announced most) and what it had written to standard output
  // by then.
  size_t after = 0;
  std::string console;
};

// Every distinct image that a cut before the first event or after any event
// leaves, in the order they first appear.
std::vector<Cut> DistinctCuts(const std::vector<Event>& events, Model model);

}  // namespace powercut
