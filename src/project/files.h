// Whole-file reads and replacements for the project's own files (manifest, lock, sync
// marker): failures come back as errno values for the caller to word.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelda {

// The whole file, or the errno of the failed open or read.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// Replaces the file at `path` with `text` whole or not at all: the text goes to a new
// file beside it (0666 before the umask, or the old file's permission bits), reaches the
// disk, and is renamed over the old one. The errno of a failure; the old file is then
// untouched and the new one gone.
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kelda
