#include <string>
#include <vector>

#include "plant/plant/command_line.h"
#include "plant/plant/plant.h"

// `korvel-plant` runs the collector and the plant page; `--help` and
// `--version` answer and start nothing.
int main(int argc, char** argv) {
  if (const std::optional<int> answered =
          plant::AnswerCommandLine(std::vector<std::string>(argv + 1, argv + argc))) {
    return *answered;
  }
  return plant::Run();
}
