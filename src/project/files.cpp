/*
 * Whole-file reads and replacements through POSIX calls, a failure given back as the errno of the
 * call that failed.
 */
#include "project/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/fd.h"

namespace kelda {
namespace fs = std::filesystem;

std::expected<std::string, int> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto text = read_all(fd);
  ::close(fd);
  return text;
}

std::expected<void, int> replace_file(const fs::path& path, std::string_view text) {
  static std::atomic<unsigned> serial = 0;
  fs::path tmp = path.parent_path() /
                 fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(), serial++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  };
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // EINTR is retried; a write that makes no progress is reported as EIO.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  // Cleared once closed, so fail does not close the descriptor a second time.
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace kelda
