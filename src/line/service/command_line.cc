/*
 * Answers the arguments that need no running service. AnswerCommandLine compares them with the
 * known flags, prints the reply and returns an exit status, or returns nullopt so that the caller
 * goes on. HelpText supplies both the help reply and the tail of the usage error.
 */
#include "line/service/command_line.h"

#include "line/console/console.h"

namespace service {

std::string HelpText() {
  return "usage: counter               count at the line (the service)\n"
         "       counter tune [...]    choose the tracker's and detector's settings from the\n"
         "                             raw footage of verified batches (counter tune --help)\n"
         "       counter --help        this text\n"
         "       counter --version     the version\n"
         "\n"
         "Further subcommands may be added in later versions; `counter --help` lists them.\n"
         "\n"
         "Settings are environment variables, read once at start (for the installed service:\n"
         "/etc/default/korvel-counter). Each is described in docs/configuration.md of the\n"
         "source tree; the installed settings file lists them with their defaults.\n";
}

std::optional<int> AnswerCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) {
    return std::nullopt;
  }
  // A flag counts only when it stands alone; with a second argument it falls through to the usage
  // error.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    outputs::PrintOut(HelpText());
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    outputs::PrintOut(std::string("counter ") + KORVEL_VERSION + "\n");
    return 0;
  }
  outputs::PrintErr("counter: unknown argument \"" + args[0] + "\"\n" + HelpText());
  return 2;
}

}  // namespace service
