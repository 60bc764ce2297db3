// Console output of the service (standard output and standard error, which
// systemd's journal collects). Each call writes one whole line (or block)
// with a single stdio call and flushes it, so lines from the batch store's
// threads never mix inside a line and reach a pipe or the journal at once.
//
// Threads: any.
#pragma once

#include <string>

namespace outputs {

// Writes text to standard output / standard error as it stands (the caller
// supplies the line end) and flushes. Safe on any thread.
void PrintOut(const std::string& text);
void PrintErr(const std::string& text);

}  // namespace outputs
