/*
 * Answers the arguments that need no running service and tells the caller whether to go on. The
 * help text is built in one place, so a change to it shows both in the answer on standard output
 * and below the usage error on standard error.
 */
#include "plant/plant/command_line.h"

#include <cstdio>

namespace plant {

std::string HelpText() {
  return "usage: korvel-plant             collect every line's MQTT events into PostgreSQL and\n"
         "                                serve the plant page\n"
         "       korvel-plant --help      this text\n"
         "       korvel-plant --version   the version\n"
         "\n"
         "Further subcommands may be added in later versions; `korvel-plant --help` lists them.\n"
         "\n"
         "Settings are environment variables (PLANT_...), read once at start (for the installed\n"
         "service: /etc/default/korvel-plant). Each is described in docs/plant.md of the source\n"
         "tree; the installed settings file lists them with their defaults.\n";
}

std::optional<int> AnswerCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) {
    return std::nullopt;
  }
  // The option counts when it stands alone: `--help x` has size 2, passes both tests and ends as a
  // usage error with status 2.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("korvel-plant %s\n", KORVEL_VERSION);
    return 0;
  }
  std::fprintf(stderr, "korvel-plant: unknown argument \"%s\"\n%s", args[0].c_str(),
               HelpText().c_str());
  return 2;
}

}  // namespace plant
