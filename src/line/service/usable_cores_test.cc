// sysconf(_SC_NPROCESSORS_ONLN) answers the calling thread's CPU affinity,
// for the libraries that size their threads by it.
#include "line/service/usable_cores.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

namespace service {
namespace {

TEST(UsableCoresTest, OnlineCoresAreTheAffinitysCores) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCores(), CPU_COUNT(&all));
  EXPECT_EQ(sysconf(_SC_NPROCESSORS_ONLN), CPU_COUNT(&all));

  // Pinned to one core, as taskset or systemd's CPUAffinity= would pin it;
  // a library's call through the dynamic linker gets the same answer.
  int first = 0;
  while (!CPU_ISSET(first, &all)) {
    ++first;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(UsableCores(), 1);
  EXPECT_EQ(sysconf(_SC_NPROCESSORS_ONLN), 1);
  auto* viaLinker = reinterpret_cast<long (*)(int)>(dlsym(RTLD_DEFAULT, "sysconf"));
  ASSERT_NE(viaLinker, nullptr);
  EXPECT_EQ(viaLinker(_SC_NPROCESSORS_ONLN), 1);
  // Other names are glibc's.
  EXPECT_EQ(sysconf(_SC_PAGESIZE), getpagesize());
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace service
