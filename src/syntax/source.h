// Reading source files. The loader words the failures; this only reads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelda {

inline constexpr std::string_view kNotRegular = "not a regular file";

// The whole file as UTF-8 text, or the cause of the failure: the system error text,
// the directory error for a directory, kNotRegular for anything else that is not a
// regular file (devices, pipes, sockets, or links to them), or "stream did not contain
// valid UTF-8".
std::expected<std::string, std::string> read_source(const std::string& path);

}  // namespace kelda
