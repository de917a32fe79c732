#include "stdlib/holder.h"

#include <fmt/format.h>
#include <sys/sysmacros.h>

#include <charconv>

#include "support/text.h"

namespace kelda::stdlib {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A JSON string at the start of `v` (which begins with the quote), decoded: \" \\ and
// \u with one to four hex digits naming a valid character; a backslash before anything
// else keeps that character. An unterminated string ends with the text.
std::string read_jstring(std::string_view v) {
  std::string out;
  size_t i = 1;
  while (i < v.size() && v[i] != '"') {
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out.push_back(v[i++]);
      continue;
    }
    char e = v[i + 1];
    i += 2;
    if (e != 'u') {
      out.push_back(e);
      continue;
    }
    uint32_t code = 0;
    size_t digits = 0;
    while (digits < 4 && i + digits < v.size() && hex_value(v[i + digits]) >= 0) {
      code = code * 16 + static_cast<uint32_t>(hex_value(v[i + digits]));
      ++digits;
    }
    if (digits == 0 || (code >= 0xD800 && code <= 0xDFFF)) {
      out.push_back('u');  // not a character: the escape keeps its letter
      continue;
    }
    utf8_append(out, static_cast<char32_t>(code));
    i += digits;
  }
  return out;
}

std::string_view next_word(std::string_view& line) {
  size_t start = 0;
  while (start < line.size() && is_space(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !is_space(line[end])) ++end;
  std::string_view w = line.substr(start, end - start);
  line.remove_prefix(end);
  return w;
}

template <typename T>
bool parse_num(std::string_view s, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string jstr(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string holder_record(const HolderFields& h) {
  return fmt::format(
      "{{\"label\":{},\"framework\":\"kelda\",\"pid\":{},\"host\":{},\"started\":{},\"cmd\":{},"
      "\"preemptible\":{}}}\n",
      jstr(h.label), h.pid, jstr(h.host), jstr(h.started), jstr(h.cmd), h.preemptible);
}

std::optional<std::string_view> json_field(std::string_view record, std::string_view k) {
  std::string key = "\"" + std::string(k) + "\":";
  size_t at = record.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = record.substr(at + key.size());
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  return v;
}

std::optional<Holder> read_holder(std::string_view record) {
  auto pid = json_field(record, "pid");
  if (!pid) return std::nullopt;
  size_t n = 0;
  while (n < pid->size() && (*pid)[n] >= '0' && (*pid)[n] <= '9') ++n;
  Holder h;
  if (n == 0 || !parse_num(pid->substr(0, n), h.pid)) return std::nullopt;
  if (auto host = json_field(record, "host"); host && host->starts_with('"')) {
    h.host = read_jstring(*host);
  }
  auto pre = json_field(record, "preemptible");
  h.preemptible = pre && pre->starts_with("true");
  return h;
}

bool holds_flock(std::string_view table, int64_t pid, dev_t dev, ino_t ino) {
  // Lines read "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", a waiter's with "->"
  // after the number; the device is major:minor in hex, the inode in decimal.
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    next_word(line);  // "1:"
    std::string_view type = next_word(line);
    if (type != "FLOCK") continue;  // a waiter ("->"), or a lock of another kind
    next_word(line);                // ADVISORY
    next_word(line);                // READ or WRITE
    int64_t owner;
    if (!parse_num(next_word(line), owner) || owner != pid) continue;
    std::string_view id = next_word(line);
    size_t c1 = id.find(':'), c2 = id.rfind(':');
    if (c1 == std::string_view::npos || c1 == c2) continue;
    unsigned maj, min;
    uint64_t inode;
    if (parse_num(id.substr(0, c1), maj, 16) &&
        parse_num(id.substr(c1 + 1, c2 - c1 - 1), min, 16) && parse_num(id.substr(c2 + 1), inode) &&
        maj == major(dev) && min == minor(dev) && inode == ino) {
      return true;
    }
  }
  return false;
}

}  // namespace kelda::stdlib
