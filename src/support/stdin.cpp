/*
 * Serves standard input line by line from one process-wide buffered reader whose mutex is held for
 * a whole read_line, so bytes read beyond a line stay buffered for the next caller. stdin_line
 * turns a read error into its system text and rejects invalid UTF-8.
 */
#include "support/stdin.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "support/text.h"

namespace kelda {
namespace {

struct Stdin {
  std::mutex mu;
  std::string buf;
  bool eof = false;

  // One line including its newline; empty at end of input. Sets `err` on a read failure.
  std::string read_line(int& err) {
    std::lock_guard lock(mu);
    while (true) {
      if (size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        return line;
      }
      // At end of input the rest is returned even without a newline, and an empty buffer gives the
      // empty end marker.
      if (eof) return std::exchange(buf, {});
      char chunk[65536];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return {};
      }
      if (n == 0) eof = true;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
};

Stdin& stdin_reader() {
  static Stdin s;
  return s;
}

}  // namespace

std::expected<std::string, std::string> stdin_line() {
  int err = 0;
  std::string line = stdin_reader().read_line(err);
  if (err != 0) return std::unexpected(os_error_text(err));
  if (!utf8_valid(line)) return std::unexpected("stream did not contain valid UTF-8");
  return line;
}

}  // namespace kelda
