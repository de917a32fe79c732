// What provisioning costs a run when nothing changed: finding the project, reading its
// manifest, and checking the lock and the environment against their fingerprints, in a
// temporary project made current by hand. Prints the median of many rounds. The tool
// named is a program that does not exist, so a round that wanted to run it would fail.
//
//   bench_provision_bench [ROUNDS]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "project/manifest.h"
#include "project/provision.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2001;
  std::string tmpl = (fs::temp_directory_path() / "kelda-provision-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  std::ofstream(root / "kelda.toml")
      << "[project]\nname = \"bench\"\npython = \"3.10\"\nkelda = \"0.2.1\"\n\n[py-deps]\n"
         "numpy = \">=1.26\"\nrich = \"*\"\ntorch = \"*\"\n";
  fs::create_directories(root / "src");
  auto p = kelda::Project::load(root);
  if (!p) {
    fmt::print(stderr, "{}\n", p.error());
    return 1;
  }
  // A lock of a realistic size: a few hundred pinned packages.
  std::string lock = kelda::manifest_stamp(*p) + "\n";
  for (int i = 0; i < 300; ++i) lock += fmt::format("package-{}==1.{}.0\n    # via torch\n", i, i);
  std::ofstream(root / "kelda.lock") << lock;
  fs::create_directories(kelda::venv(*p) / "lib");
  std::ofstream(root / ".kelda" / "synced") << fmt::format("3.10:{}", kelda::cheap_hash(lock));

  std::string entry = (root / "src" / "main.kd").string();
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto found = kelda::Project::find(entry);
    auto project = kelda::Project::load(*found);
    auto done = kelda::ensure_env(*project, "kelda-no-such-tool");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!done) {
      fmt::print(stderr, "not current: {}\n", done.error());
      return 1;
    }
  }
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  fmt::print("unchanged provisioning (find, load, ensure_env): median {:.1f} us over {} rounds\n",
             us[us.size() / 2], rounds);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
