// `kelda run` on the input as the entry file: loading, checking and running on the
// worker thread, as the command does, up to the fuzzing build's step limit.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common.h"
#include "driver/pipeline.h"

namespace {

// A private directory to run in, so that relative imports find nothing of ours.
const std::string& entry_path() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "kelda-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr || ::chdir(dir.c_str()) != 0) std::abort();
    return dir + "/main.kd";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  if (!kelda::fuzz::harmless(src)) return -1;
  const std::string& path = entry_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(src.data(), static_cast<std::streamsize>(src.size()));
  }
  kelda::RunResult r = kelda::run_with(path, {"a", "b"}, false);
  // The worker's own failures mean a crash or an escaped exception inside it.
  if (r.message == "internal interpreter panic" || r.message == "cannot spawn interpreter thread") {
    std::abort();
  }
  return 0;
}
