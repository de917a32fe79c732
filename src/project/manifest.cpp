#include "project/manifest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace kelda {
namespace fs = std::filesystem;

std::optional<fs::path> Project::find(const fs::path& start) {
  fs::path p = start;
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    p = cwd / p;
  }
  struct stat st {};
  fs::path dir;
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    dir = p;
  } else {
    if (!p.has_relative_path()) return std::nullopt;
    dir = p.parent_path();
  }
  while (true) {
    fs::path manifest = dir / "kelda.toml";
    if (::stat(manifest.c_str(), &st) == 0) return dir;
    if (!dir.has_relative_path()) return std::nullopt;
    fs::path parent = dir.parent_path();
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

namespace {

bool has_kd_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;  // ".kd" alone has no extension
  return name.compare(dot + 1, std::string::npos, "kd") == 0;
}

// Directories on the current walk path, so a cycle of symbolic links ends.
using Ancestors = std::vector<std::pair<dev_t, ino_t>>;

void walk(const fs::path& dir, std::vector<fs::path>& out, Ancestors& ancestors) {
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) return;
  for (auto& a : ancestors) {
    if (a.first == dst.st_dev && a.second == dst.st_ino) return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  ancestors.emplace_back(dst.st_dev, dst.st_ino);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = dir / name;
    struct stat st {};
    bool is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      walk(path, out, ancestors);
    } else if (has_kd_extension(name)) {
      out.push_back(std::move(path));
    }
  }
  ancestors.pop_back();
  ::closedir(d);
}

}  // namespace

void collect_rk(const fs::path& dir, std::vector<fs::path>& out) {
  Ancestors ancestors;
  walk(dir, out, ancestors);
}

}  // namespace kelda
