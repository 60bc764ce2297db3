#include "line/service/usable_cores.h"

#include <sched.h>
#include <unistd.h>

// glibc's own sysconf, under the name it also exports.
extern "C" long __sysconf(int name);  // NOLINT(bugprone-reserved-identifier)

namespace service {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) {
      return n;
    }
  }
  const long online = __sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace service

// Defined in the binary, so it answers the libraries' calls too (the
// dynamic linker finds the executable's definition first).
extern "C" long sysconf(int name) {
  if (name == _SC_NPROCESSORS_ONLN) {
    return service::UsableCores();
  }
  return __sysconf(name);
}
