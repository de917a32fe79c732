// Reading source files. The loader words the failures; this only reads.
#pragma once

#include <expected>
#include <string>

namespace kelda {

// The whole file as UTF-8 text, or the cause of the failure: the system error text,
// or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_source(const std::string& path);

}  // namespace kelda
