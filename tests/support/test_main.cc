// The main of every test binary: GoogleTest's own, except that a death test
// in the "threadsafe" style, which runs its statement in a fresh process of
// the test binary, starts that process through the emulator when the tests
// of a cross build run on another architecture (see EmulatorCommand). The
// kernel cannot execute the binary there by itself, and the re-executed test
// would die before its statement ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing.h"

int main(int argc, char** argv) {
  // GoogleTest re-executes its own argv[0] with argv[1..] and the death
  // test's flags: with the emulator's words first, that is the emulator.
  std::vector<std::string> emulator = support::EmulatorCommand();
  std::vector<char*> args;
  for (std::string& word : emulator) {
    args.push_back(word.data());
  }
  args.insert(args.end(), argv, argv + argc);
  args.push_back(nullptr);
  int count = static_cast<int>(args.size()) - 1;
  ::testing::InitGoogleMock(&count, args.data());
  return RUN_ALL_TESTS();
}
