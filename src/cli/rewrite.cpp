#include "cli/rewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "project/manifest.h"
#include "support/text.h"

namespace fs = std::filesystem;

namespace kelda {
namespace {

// The whole regular file as UTF-8 text, or why not. Anything else (a directory, a
// pipe) is refused before it is read, so it can neither block the run nor be replaced.
std::expected<std::string, std::string> read_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    return std::unexpected(std::string("not a regular file"));
  }
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (true) {
    if (got == text.size()) text.resize(text.size() + 4096);  // the file may have grown
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (!utf8_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Writes `text` to a new file beside the file `path` finally names (through any links),
// with that file's permission bits and, where allowed, its owner, then renames it over
// that file. A failure removes the new file and leaves the old one as it was.
std::optional<std::string> write_in_place(const std::string& path, std::string_view text) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return os_error_text(errno);
  std::string target(real);
  std::free(real);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return os_error_text(errno);
  // Renaming needs only the directory's permission; the file's own must allow the write.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return os_error_text(errno);
  size_t slash = target.rfind('/');
  std::string temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".kelda-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return os_error_text(errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error_text(err);
  };
  // The owner is kept where that is allowed (root, or a file of our own); otherwise the
  // new file is ours.
  bool owner_kept = ::fchown(fd, st.st_uid, st.st_gid) == 0;
  (void)owner_kept;
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? fail(errno) : std::string("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return os_error_text(err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return os_error_text(err);
  }
  return std::nullopt;
}

void report(std::string_view path, std::string_view why) {
  fmt::print(stderr, "error: {}: {}\n", path, why);
}

// Appends the .kd files below `dir`; a directory that cannot be opened is reported.
bool collect_dir(const std::string& dir, std::vector<std::string>& files) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    report(dir, os_error_text(errno));
    return false;
  }
  ::closedir(d);
  std::vector<fs::path> found;
  collect_rk(dir, found);
  for (fs::path& p : found) files.push_back(std::move(p).string());
  return true;
}

}  // namespace

bool path_less(std::string_view a, std::string_view b) {
  while (true) {
    size_t ia = a.find('/');
    size_t ib = b.find('/');
    std::string_view ca = a.substr(0, ia);
    std::string_view cb = b.substr(0, ib);
    if (ca != cb) return ca < cb;
    if (ia == std::string_view::npos || ib == std::string_view::npos) {
      return ia == std::string_view::npos && ib != std::string_view::npos;
    }
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

int rewrite_cmd(const std::vector<std::string>& paths, bool check, Transform transform) {
  std::vector<std::string> files;
  bool failed = false;
  if (paths.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    auto root = Project::find(ec ? fs::path() : cwd);
    if (!root) {
      fmt::print(stderr, "error: no paths given and no kelda project found\n");
      return 1;
    }
    failed = !collect_dir((*root / "src").string(), files);
  } else {
    for (const std::string& p : paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        failed = !collect_dir(p, files) || failed;
      } else {
        files.push_back(p);
      }
    }
  }
  std::sort(files.begin(), files.end(), path_less);

  bool changes = false;
  for (const std::string& path : files) {
    auto text = read_text(path);
    if (!text) {
      report(path, text.error());
      failed = true;
      continue;
    }
    auto out = transform(*text);
    if (!out) {
      fmt::print(stderr, "error: {}:{}\n", path, out.error().display());
      failed = true;
      continue;
    }
    if (*out == *text) continue;
    if (check) {
      fmt::print("{}\n", path);
      changes = true;
      continue;
    }
    if (auto err = write_in_place(path, *out)) {
      report(path, *err);
      failed = true;
    }
  }
  std::fflush(stdout);
  return failed || (check && changes) ? 1 : 0;
}

}  // namespace kelda
