#include <string>
#include <string_view>
#include <vector>

#include "line/service/command_line.h"
#include "line/service/service.h"
#include "line/tuning/tuning.h"

// `counter` runs the service; `counter tune ...` chooses its tracker and
// detector settings from the raw footage of the verified batches;
// `counter --help` and `counter --version` answer and start nothing.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "tune") {
    service::PrepareProcess();
    return tuning::Main(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (const std::optional<int> answered = service::AnswerCommandLine(args)) {
    return *answered;
  }
  return service::Run();
}
