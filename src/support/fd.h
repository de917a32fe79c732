// Reading a whole open file, the one loop every whole-file reader shares.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>

namespace kelda {

// What is left to read from `fd`, up to `limit` bytes (a longer file is cut there), or
// the errno of the failed read. Interrupted reads are retried; `fd` stays open.
std::expected<std::string, int> read_all(int fd, size_t limit = std::numeric_limits<size_t>::max());

}  // namespace kelda
