#include "syntax/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "support/fd.h"
#include "support/text.h"

namespace kelda {

namespace {

// Why a file of mode `mode` is not read as a source, or nothing for a regular file.
std::optional<std::string> not_source(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return os_error_text(EISDIR);
  return std::string(kNotRegular);
}

}  // namespace

std::expected<std::string, std::string> read_source(const std::string& path) {
  // A device could read without end and a pipe block forever: anything but a regular
  // file is refused before it is opened, and again once open (without waiting for a
  // writer) in case the path was replaced in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (auto why = not_source(st.st_mode)) return std::unexpected(std::move(*why));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  if (auto why = not_source(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::move(*why));
  }
  auto text = read_all(fd);
  ::close(fd);
  if (!text) return std::unexpected(os_error_text(text.error()));
  if (!utf8_valid(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace kelda
