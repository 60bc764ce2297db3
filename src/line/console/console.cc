/*
 * Holds the stream's lock across both write and flush, so another thread's stdio output cannot
 * slip in between the two.
 */
#include "line/console/console.h"

#include <cstdio>

namespace outputs {
namespace {

void writeWhole(std::FILE* stream, const std::string& text) {
  flockfile(stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  funlockfile(stream);
}

}  // namespace

void PrintOut(const std::string& text) { writeWhole(stdout, text); }
void PrintErr(const std::string& text) { writeWhole(stderr, text); }

}  // namespace outputs
