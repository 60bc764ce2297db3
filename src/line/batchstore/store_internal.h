// Small pieces shared by the store's source files. Internal to the
// batchstore module.
#pragma once

#include <string_view>

#include "line/batchstore/batchstore.h"

namespace batchstore {

// The index of closedBy in kClosedByNames; an unknown name counts as the last.
inline size_t closedByIndex(std::string_view closedBy) {
  for (size_t i = 0; i < kClosedByNames.size(); ++i) {
    if (closedBy == kClosedByNames[i]) {
      return i;
    }
  }
  return kClosedByNames.size() - 1;
}

}  // namespace batchstore
