// Source positions and the one diagnostic record every stage reports.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace kelda {

// A 1-based line and column; columns count characters, not bytes. Spans order by line,
// then column.
struct Span {
  uint32_t line = 1;
  uint32_t col = 1;
  bool operator==(const Span&) const = default;
  auto operator<=>(const Span&) const = default;
};

std::string to_string(Span s);  // "3:14"

struct Diag {
  std::string msg;
  std::optional<std::string> file;
  std::optional<Span> span;

  // "{file}:{line}:{col}: {msg}" with absent parts left out.
  std::string display() const;
};

}  // namespace kelda
