// The counter's command line besides its subcommands: `--help` lists the
// subcommands and where the settings are described, `--version` prints the
// version; both exit 0 without starting anything. Any other argument is a
// usage error (exit status 2), so that a mistyped subcommand never starts
// the service by accident.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace service {

// The usage text of `counter --help`.
[[nodiscard]] std::string HelpText();

// The exit status when the arguments (after the program name) are answered
// here; nullopt when there are none and the service should start.
[[nodiscard]] std::optional<int> AnswerCommandLine(const std::vector<std::string>& args);

}  // namespace service
