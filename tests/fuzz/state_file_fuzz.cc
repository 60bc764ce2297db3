// The state file's reader and validator. Whatever the bytes: no crash, and
// a record the validator accepts is written back by the store's writer and
// read again unchanged, and accepted again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "line/batchstore/state.h"
#include "shared/common/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const common::Result<batchstore::batchState> parsed = batchstore::parseState(text);
  if (!parsed) {
    return 0;
  }
  if (!batchstore::checkState(*parsed)) {
    return 0;
  }
  // What a start-up at a fixed time would make of it (the result does not
  // matter here, only that it comes).
  const auto now = common::ParseRFC3339("2026-03-10T08:00:00Z");
  FUZZ_CHECK(now.has_value());
  (void)batchstore::checkResumable(*parsed, *now, "2026-03-10");

  const std::string written = batchstore::marshalState(*parsed);
  const common::Result<batchstore::batchState> reread = batchstore::parseState(written);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(*reread == *parsed);
  FUZZ_CHECK(batchstore::checkState(*reread).has_value());
  FUZZ_CHECK(batchstore::marshalState(*reread) == written);
  return 0;
}
