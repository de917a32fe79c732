// The texts behind GPU leases: holder records (one line of JSON per holding process,
// written with a fixed field order and read back with a small field reader) and the
// kernel's table of file locks, which says who really holds a card's lock file. Both
// are read from places other processes write, so the readers take any bytes: a record
// may be truncated, huge, forged or not JSON at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelda::stdlib {

// A JSON string: quoted, with the quote and the backslash escaped and every character
// below 0x20 written as \u00XX; everything else unchanged.
std::string jstr(std::string_view s);

struct HolderFields {
  std::string label, host, started, cmd;
  int64_t pid = 0;
  bool preemptible = false;
};
// The record line, line feed included.
std::string holder_record(const HolderFields& h);

// The text after the first `"k":` of the record, leading white space skipped.
std::optional<std::string_view> json_field(std::string_view record, std::string_view k);

// What preemption reads from a record.
struct Holder {
  int64_t pid = 0;
  std::string host;  // empty when the field is not a string
  bool preemptible = false;
};
// None when the record has no digits at "pid" (or too many for a number).
std::optional<Holder> read_holder(std::string_view record);

// Whether the lock table (the text of /proc/locks) shows process `pid` holding a
// whole-file lock (flock) on the file with that device and inode; waiters do not count.
bool holds_flock(std::string_view table, int64_t pid, dev_t dev, ino_t ino);

}  // namespace kelda::stdlib
