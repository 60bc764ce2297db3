// A fresh folder for a benchmark's files under $BENCH_DIR (default /tmp),
// removed with its content at the end. Give BENCH_DIR a folder on the device
// the service writes to for figures that mean something for it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

class BenchDir {
 public:
  // prefix names the folder ("<prefix>-XXXXXX").
  explicit BenchDir(const std::string& prefix) {
    const char* base = getenv("BENCH_DIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  // False when the folder could not be made.
  bool ok() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace bench
