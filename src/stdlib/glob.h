// Glob patterns over the file system: parsing a pattern into path components, with
// the pattern errors and their character positions, and one walk of the directory tree
// for every path that matches. Knows nothing of the interpreter; the file module wraps
// it. Holds no state between calls.
//
// Pattern rules: "/" separates components (repeated "/" count as one; a trailing "/"
// asks for directories). "?" is one character, "*" any run, "[set]" and "[!set]" one
// character in or outside the set (ranges such as a-z; a "]" right after "[" or "[!"
// is a member). A component that is exactly "**" stands for any number of directory
// levels, none included. A component without wildcards or sets is looked up as
// spelled; any other is matched against the directory's entries, ignoring ASCII case,
// and never matches a leading "." unless it begins with a literal ".". Unreadable
// directories are skipped. A "**" walk follows links to directories but expands each
// directory at most once per remaining pattern position, so link cycles end and
// several links to one place are walked once (real paths are preferred to links).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelda {

// The paths matching `pattern`, spelled as the pattern spells its literal part
// (relative for a relative pattern), invalid UTF-8 in names replaced by U+FFFD, sorted
// by bytes. An invalid pattern gives "Pattern syntax error near position N: ...", N
// counting characters from 0.
std::expected<std::vector<std::string>, std::string> glob_paths(std::string_view pattern);

}  // namespace kelda
