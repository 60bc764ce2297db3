#include <string>
#include <string_view>
#include <vector>

#include "line/service/service.h"
#include "line/tuning/tuning.h"

// `counter` runs the service; `counter tune ...` chooses its tracker and
// detector settings from the raw footage of the verified batches.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "tune") {
    service::PrepareProcess();
    return tuning::Main(std::vector<std::string>(argv + 2, argv + argc));
  }
  return service::Run();
}
