#include <string>
#include <string_view>
#include <vector>

#include "line/checksource/check_source.h"
#include "line/service/service.h"
#include "line/tuning/tuning.h"

// `counter` runs the service; `counter tune ...` chooses its tracker and
// detector settings from the raw footage of the verified batches;
// `counter check-source [SOURCE]` checks the camera for the installer.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "check-source") {
    service::PrepareProcess();
    return checksource::Main(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc > 1 && std::string_view(argv[1]) == "tune") {
    service::PrepareProcess();
    return tuning::Main(std::vector<std::string>(argv + 2, argv + argc));
  }
  return service::Run();
}
