/*
 * Reads an open descriptor to its end or to a byte limit, reserving the file's size first when
 * fstat reports a regular nonempty file.
 */
#include "support/fd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelda {

std::expected<std::string, int> read_all(int fd, size_t limit) {
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(std::min(static_cast<size_t>(st.st_size), limit));
  }
  char buf[65536];
  while (text.size() < limit) {
    // Never asks for more than the limit leaves, so the text stops at exactly limit bytes.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace kelda
