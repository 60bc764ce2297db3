// korvel-plant's command line: `--help` says what it runs and where the
// settings are described, `--version` prints the version; both exit 0
// without starting anything. Any other argument is a usage error (exit
// status 2); without arguments the collector and the page start.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plant {

[[nodiscard]] std::string HelpText();

// The exit status when the arguments (after the program name) are answered
// here; nullopt when there are none and the program should start.
[[nodiscard]] std::optional<int> AnswerCommandLine(const std::vector<std::string>& args);

}  // namespace plant
