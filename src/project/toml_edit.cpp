/*
 * Scans TOML text once into a layout of sections and entries with byte offsets, then lets
 * TomlEditor queue edits against those offsets and splice them into a new string. Scanner walks
 * the text line by line. Headers open sections, each key-value line becomes an entry of the
 * current section, and inline tables open nested sections while their value is being read.
 * TomlEditor scans in its constructor, and its replace, remove and add only push Edit records
 * without touching text_, so every recorded offset stays valid. result() then sorts those edits
 * and copies the untouched spans between them. text_ is a view, so the scanned text must outlive
 * the editor.
 */
#include "project/toml_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "support/text.h"

namespace kelda {
namespace {

// Bare key characters are ASCII letters, digits, underscore and hyphen; any other byte makes
// toml_key quote the key.
bool is_bare_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Compares whole segments, and an empty prefix matches every path, so the root section's empty
// path is a prefix of all.
bool starts_with(const TomlPath& path, const TomlPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Follows one document, recording where each section and entry is written.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Section 0 is always the root with an empty path; current is the index of the section receiving
  // key-value lines, and each pass of the loop handles one line: blank, comment, header or key =
  // value.
  std::expected<TomlLayout, std::string> run() {
    open_section(TomlSection::Kind::Root, {}, 0, 0, false);
    uint32_t current = 0;
    while (i_ < s_.size()) {
      // The line's start is taken before the leading blanks, so a section's begin and an entry's
      // line_begin include indentation.
      size_t line = i_;
      skip_blanks();
      if (i_ >= s_.size()) break;
      if (newline()) continue;
      if (s_[i_] == '#') {
        if (!line_end()) return fail("a comment");
        continue;
      }
      if (s_[i_] == '[') {
        // A header ends the previous section at the start of the header's own line.
        out_.sections[current].end = line;
        bool array = i_ + 1 < s_.size() && s_[i_ + 1] == '[';
        i_ += array ? 2 : 1;
        skip_blanks();
        auto path = key();
        if (!path) return fail("a table header");
        skip_blanks();
        if (!take(']') || (array && !take(']')) || !line_end()) return fail("a table header");
        // A header is in_array when it is [[...]] itself or lies under any earlier [[...]] path,
        // e.g. [a.b] after [[a]]; find_entry and find_section then never return it or its keys.
        bool in_array = array;
        for (const TomlSection& s : out_.sections) {
          if (s.kind == TomlSection::Kind::ArrayHeader && starts_with(*path, s.path)) {
            in_array = true;
          }
        }
        current = open_section(array ? TomlSection::Kind::ArrayHeader : TomlSection::Kind::Header,
                               std::move(*path), line, i_, in_array);
        continue;
      }
      // After the value, line_end takes any trailing comment and the line break, so stmt_end
      // covers the whole line and remove can delete it entirely.
      auto at = key_value(current, line);
      if (!at) return fail("a key-value pair");
      if (!line_end()) return fail("the end of a key-value pair");
      out_.entries[*at].stmt_end = i_;
    }
    // The last open section runs to the end of the text.
    out_.sections[current].end = s_.size();
    return std::move(out_);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  TomlLayout out_;

  std::unexpected<std::string> fail(std::string_view what) const {
    size_t line = 1 + static_cast<size_t>(std::count(s_.begin(), s_.begin() + i_, '\n'));
    return std::unexpected(fmt::format("cannot follow {} at line {}", what, line));
  }

  // end starts as the text's end and is overwritten when a later header or the closing "}" is
  // found; the returned index is what entries store in section.
  uint32_t open_section(TomlSection::Kind kind, TomlPath path, size_t begin, size_t header_end,
                        bool in_array) {
    out_.sections.push_back({kind, std::move(path), begin, header_end, s_.size(), in_array, {}});
    return static_cast<uint32_t>(out_.sections.size() - 1);
  }

  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool ahead(std::string_view t) const { return s_.substr(i_).starts_with(t); }
  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Accepts LF or CRLF; a lone CR is not a line break, so line_end fails on it.
  bool newline() {
    if (ahead("\n")) return ++i_, true;
    if (ahead("\r\n")) return i_ += 2, true;
    return false;
  }
  // Stops before the line break so newline() can consume it.
  void skip_comment() {
    if (i_ < s_.size() && s_[i_] == '#') {
      while (i_ < s_.size() && s_[i_] != '\n' && !ahead("\r\n")) ++i_;
    }
  }
  // Blanks, an optional comment, then a line break or the end of the text.
  bool line_end() {
    skip_blanks();
    skip_comment();
    return i_ >= s_.size() || newline();
  }
  // Blanks, comments and line breaks, as arrays (and lenient inline tables) allow.
  void skip_space() {
    // Loops because each pass consumes at most one line break.
    while (i_ < s_.size()) {
      skip_blanks();
      skip_comment();
      if (!newline()) return;
    }
  }

  // Called with i_ on the opening quote; returns the decoded text with i_ past the closing quote,
  // or nullopt on a raw line break, an unknown escape or text that ends first.
  std::optional<std::string> basic_string() {
    std::string out;
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') return ++i_, out;
      if (c == '\n') return std::nullopt;
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          size_t digits = e == 'u' ? 4 : 8;
          if (i_ + digits > s_.size()) return std::nullopt;
          uint32_t cp = 0;
          for (size_t k = 0; k < digits; ++k) {
            char h = s_[i_++];
            int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (d < 0) return std::nullopt;
            // Hex digits accumulate most significant first: 0,0,4,1 gives 0x41, which utf8_append
            // writes as UTF-8.
            cp = cp * 16 + static_cast<uint32_t>(d);
          }
          utf8_append(out, static_cast<char32_t>(cp));
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // A segment is a basic string (escapes decoded), a literal string taken verbatim up to the next
  // single quote, or a non-empty run of bare characters.
  std::optional<std::string> key_segment() {
    if (i_ >= s_.size()) return std::nullopt;
    if (s_[i_] == '"') return basic_string();
    if (s_[i_] == '\'') {
      size_t close = s_.find('\'', i_ + 1);
      if (close == std::string_view::npos) return std::nullopt;
      std::string out(s_.substr(i_ + 1, close - i_ - 1));
      i_ = close + 1;
      return out;
    }
    size_t start = i_;
    while (i_ < s_.size() && is_bare_char(s_[i_])) ++i_;
    if (i_ == start) return std::nullopt;
    return std::string(s_.substr(start, i_ - start));
  }

  // Blanks are allowed around dots: `a . "b c"` gives ["a","b c"]. When no dot follows, i_ is
  // restored to before the blanks so the caller sees them.
  std::optional<TomlPath> key() {
    TomlPath path;
    while (true) {
      auto seg = key_segment();
      if (!seg) return std::nullopt;
      path.push_back(std::move(*seg));
      size_t back = i_;
      skip_blanks();
      if (!take('.')) {
        i_ = back;
        return path;
      }
      skip_blanks();
    }
  }

  // key = value, recorded in `section`: the entry's index; i_ ends just past the value.
  std::optional<size_t> key_value(uint32_t section, size_t line) {
    size_t key_begin = i_;
    auto k = key();
    if (!k) return std::nullopt;
    skip_blanks();
    if (!take('=')) return std::nullopt;
    skip_blanks();
    // The entry path is the section's path plus the written segments: `http.port = 80` under
    // [server] gives ["server","http","port"] with key_segments 2.
    TomlPath path = out_.sections[section].path;
    size_t segments = k->size();
    path.insert(path.end(), k->begin(), k->end());
    size_t at = out_.entries.size();
    // The entry is pushed before its value is read, so entries of an inline table inside the value
    // come after it; value_begin is i_ just past "=" and its blanks.
    out_.entries.push_back({path, segments, line, key_begin, i_, i_, i_, section});
    out_.sections[section].entries.push_back(static_cast<uint32_t>(at));
    if (!value(path, out_.sections[section].in_array)) return std::nullopt;
    // Indexes again rather than holding a reference, because value() may have pushed more entries
    // and moved the vector.
    out_.entries[at].value_end = out_.entries[at].stmt_end = i_;
    return at;
  }

  // A closing run of 3 to 5 quote characters ends a multi-line string: the first one or
  // two may belong to the text.
  bool multiline(char q, bool escapes) {
    // Called with i_ on the opening triple quote. With escapes a backslash skips the next byte, so
    // an escaped quote cannot close the string.
    i_ += 3;
    while (i_ < s_.size()) {
      if (escapes && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_] == q && ahead(std::string(3, q))) {
        size_t run = 0;
        while (i_ + run < s_.size() && s_[i_ + run] == q && run < 5) ++run;
        i_ += run;
        return true;
      }
      ++i_;
    }
    return false;
  }

  // Only the YYYY-MM-DD shape is checked: 10 bytes with hyphens at offsets 4 and 7.
  bool looks_like_date(size_t start) const {
    std::string_view t = s_.substr(start, i_ - start);
    return t.size() == 10 && t[4] == '-' && t[7] == '-';
  }

  // Skips over one value without decoding it (basic strings are decoded and discarded); path
  // becomes the path of any inline table found, and in_array passes down to it.
  bool value(const TomlPath& path, bool in_array) {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return ahead("\"\"\"") ? multiline('"', true) : basic_string().has_value();
    if (c == '\'') {
      if (ahead("'''")) return multiline('\'', false);
      size_t close = s_.find('\'', i_ + 1);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
      return true;
    }
    // Elements are read with in_array true, so inline tables inside arrays are not addressable. A
    // trailing comma is accepted because ']' is tested again after each comma.
    if (c == '[') {
      ++i_;
      while (true) {
        skip_space();
        if (take(']')) return true;
        if (!value(path, true)) return false;
        skip_space();
        if (take(']')) return true;
        if (!take(',')) return false;
      }
    }
    if (c == '{') {
      // An inline section starts at "{" with header_end just past it; its entries get the key's
      // start as line_begin, since i_ is passed as the line.
      uint32_t section = open_section(TomlSection::Kind::Inline, path, i_, i_ + 1, in_array);
      ++i_;
      while (true) {
        skip_space();
        if (i_ < s_.size() && s_[i_] == '}') break;
        if (!key_value(section, i_)) return false;
        skip_space();
        if (!take(',')) break;
      }
      if (i_ >= s_.size() || s_[i_] != '}') return false;
      // end is the offset of "}" itself, not past it; add_inline uses s.end + 1 to replace through
      // the brace.
      out_.sections[section].end = i_++;
      return true;
    }
    // Numbers, booleans, dates and other bare scalars are taken as the run up to a delimiter,
    // without checking their form; an empty run fails.
    size_t start = i_;
    auto scalar_end = [&] {
      while (i_ < s_.size() &&
             std::string_view(" \t\r\n,]}#").find(s_[i_]) == std::string_view::npos) {
        ++i_;
      }
    };
    scalar_end();
    // A date and a time may be separated by one blank.
    if (looks_like_date(start) && i_ + 1 < s_.size() && s_[i_] == ' ' && s_[i_ + 1] >= '0' &&
        s_[i_ + 1] <= '9') {
      ++i_;
      scalar_end();
    }
    return i_ > start;
  }
};

}  // namespace

std::expected<TomlLayout, std::string> scan_toml(std::string_view text) {
  return Scanner(text).run();
}

std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// An empty key is never bare, so it is always quoted.
std::string toml_key(std::string_view key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), is_bare_char);
  return bare ? std::string(key) : toml_string(key);
}

// ---- TomlEditor ----

TomlEditor::TomlEditor(std::string_view text)
    : text_(text),
      layout_(scan_toml(text)),
      nl_(text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n") {}

// Linear search in text order returning the first match outside arrays. Like every member that
// reads layout_, it requires ok().
const TomlEntry* TomlEditor::find_entry(const TomlPath& path) const {
  for (const TomlEntry& e : layout_->entries) {
    if (e.path == path && !layout_->sections[e.section].in_array) return &e;
  }
  return nullptr;
}

const TomlSection* TomlEditor::find_section(const TomlPath& path, TomlSection::Kind kind) const {
  for (const TomlSection& s : layout_->sections) {
    if (s.kind == kind && s.path == path && !s.in_array) return &s;
  }
  return nullptr;
}

bool TomlEditor::has(const TomlPath& path) const {
  return find_entry(path) != nullptr;
}

// Does nothing when the key is missing. The value range is swapped for the given TOML text, so a
// trailing comment on the line stays.
void TomlEditor::replace(const TomlPath& path, std::string value) {
  const TomlEntry* e = find_entry(path);
  if (e != nullptr) edits_.push_back({e->value_begin, e->value_end, std::move(value)});
}

// Runs two passes. Headers at or below path are removed from their line start to their last key's
// statement end, and then each entry at or below path is removed. Entries inside an already
// removed header give overlapping removals, which result() merges.
void TomlEditor::remove(const TomlPath& path) {
  const TomlLayout& l = *layout_;
  for (const TomlSection& s : l.sections) {
    bool header = s.kind == TomlSection::Kind::Header || s.kind == TomlSection::Kind::ArrayHeader;
    if (!header || !starts_with(s.path, path)) continue;
    // The header and its keys; comments after the last key stay with what follows.
    size_t end = s.entries.empty() ? s.header_end : l.entries[s.entries.back()].stmt_end;
    edits_.push_back({s.begin, end, {}});
  }
  for (const TomlEntry& e : l.entries) {
    const TomlSection& s = l.sections[e.section];
    if (s.in_array || !starts_with(e.path, path)) continue;
    if (s.kind != TomlSection::Kind::Inline) {
      edits_.push_back({e.line_begin, e.stmt_end, {}});
      continue;
    }
    // An inline entry goes with the comma that joins it to a neighbour.
    auto at = std::find(s.entries.begin(), s.entries.end(), &e - l.entries.data());
    // In `{ a = 1, b = 2 }`, removing a cuts "a = 1, " up to b's key, and removing b cuts ", b =
    // 2" from a's value end. A lone entry leaves "{  }".
    if (at + 1 != s.entries.end()) {
      edits_.push_back({e.key_begin, l.entries[*(at + 1)].key_begin, {}});
    } else if (at != s.entries.begin()) {
      edits_.push_back({l.entries[*(at - 1)].value_end, e.value_end, {}});
    } else {
      edits_.push_back({e.key_begin, e.value_end, {}});
    }
  }
}

// The blanks at the start of a line, copied so that an added line matches its neighbour.
std::string TomlEditor::indent_of(size_t line_begin) const {
  size_t i = line_begin;
  while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
  return std::string(text_.substr(line_begin, i - line_begin));
}

// Where an entry's own comment lines start: the comment-only lines right above it.
size_t TomlEditor::attached_start(const TomlEntry& e, const TomlSection& s) const {
  size_t start = e.line_begin;
  size_t floor = s.kind == TomlSection::Kind::Root ? 0 : s.header_end;
  // Walks up one line at a time while the line above is comment-only, never past the section's
  // header or, for the root, the text start. A blank line stops the walk.
  while (start > floor) {
    size_t brk = start - 1;  // the "\n" ending the line above
    // brk == 0 means the line above is the first line of the text.
    size_t prev = brk == 0 ? std::string_view::npos : text_.rfind('\n', brk - 1);
    prev = prev == std::string_view::npos ? 0 : prev + 1;
    if (prev < floor) break;
    std::string_view line = text_.substr(prev, brk - prev);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '#') break;
    start = prev;
  }
  return start;
}

void TomlEditor::add_lines(const TomlSection& s, const TomlPath& table,
                           const std::vector<const TomlEntry*>& group,
                           const std::vector<std::pair<std::string, std::string>>& entries,
                           bool ordered) {
  // The key as written in this section: the table's path below the section's, then the
  // key. A table of the section's own goes after the section's last key; one made of
  // dotted keys after the last of those.
  std::string key_prefix;
  // For section [a] and table ["a","b","c"], the prefix is "b.c.", so each new key is written
  // dotted.
  for (size_t k = s.path.size(); k < table.size(); ++k) key_prefix += toml_key(table[k]) + ".";
  const TomlEntry* last = nullptr;
  if (s.path.size() < table.size()) {
    // For a dotted-key table the new lines follow the last dotted entry, and add only calls this
    // with a non-empty group.
    last = group.back();
  } else if (!s.entries.empty()) {
    last = &layout_->entries[s.entries.back()];
  }
  for (const auto& [key, value] : entries) {
    const TomlEntry* before = nullptr;
    if (ordered) {
      for (const TomlEntry* e : group) {
        // Compares the segment just below the table against the group in text order: with keys b
        // and d present, adding c goes before d.
        if (e->path[table.size()] > key) {
          before = e;
          break;
        }
      }
    }
    // Indentation is copied from the entry the line goes before, else from the last entry.
    const TomlEntry* like = before != nullptr ? before : last;
    std::string line = (like != nullptr ? indent_of(like->line_begin) : std::string()) +
                       key_prefix + toml_key(key) + " = " + value + nl_;
    if (before != nullptr) {
      // The line is inserted above the comments attached to before, so those comments stay with
      // their key.
      insert(attached_start(*before, s), std::move(line));
      continue;
    }
    size_t at = last != nullptr ? last->stmt_end : s.header_end;
    // If the preceding line has no line break (the text ends there), one is added first.
    if (at > 0 && text_[at - 1] != '\n') line = nl_ + line;
    insert(at, std::move(line));
  }
}

void TomlEditor::add_inline(const TomlSection& s,
                            const std::vector<std::pair<std::string, std::string>>& entries,
                            bool ordered) {
  const TomlLayout& l = *layout_;
  // An empty inline table is replaced from "{" through "}": `{}` plus x = 1 becomes `{ x = 1 }`.
  if (s.entries.empty()) {
    std::string body;
    for (const auto& [key, value] : entries) {
      body += (body.empty() ? "{ " : ", ") + toml_key(key) + " = " + value;
    }
    edits_.push_back({s.begin, s.end + 1, body + " }"});
    return;
  }
  size_t depth = s.path.size();
  for (const auto& [key, value] : entries) {
    std::string pair = toml_key(key) + " = " + value;
    const TomlEntry* before = nullptr;
    for (uint32_t id : s.entries) {
      if (ordered && l.entries[id].path[depth] > key) {
        before = &l.entries[id];
        break;
      }
    }
    if (before != nullptr) {
      // A key that sorts earlier is inserted with a trailing comma at the key it precedes;
      // otherwise it gets a leading comma after the last value.
      insert(before->key_begin, pair + ", ");
    } else {
      insert(l.entries[s.entries.back()].value_end, ", " + pair);
    }
  }
}

void TomlEditor::append_table(const TomlPath& table,
                              const std::vector<std::pair<std::string, std::string>>& entries) {
  // A blank line before the header, unless it is the first thing there is.
  std::string out;
  // The previous appended table ended with a line break, so one more makes a blank line. For the
  // original text, one break suffices after a final "\n" and two are needed without one.
  if (appended_) {
    out = nl_;
  } else if (!text_.empty()) {
    out = text_.back() == '\n' ? nl_ : nl_ + nl_;
  }
  appended_ = true;
  out += "[";
  for (size_t k = 0; k < table.size(); ++k) {
    if (k > 0) out += '.';
    out += toml_key(table[k]);
  }
  out += "]" + nl_;
  for (const auto& [key, value] : entries) out += toml_key(key) + " = " + value + nl_;
  insert(text_.size(), std::move(out));
}

// Looks for the table in this order: a header section, an inline table, a non-table value at that
// path, dotted keys in some section, and only then creates it.
void TomlEditor::add(const TomlPath& table,
                     std::vector<std::pair<std::string, std::string>> entries, bool ordered) {
  if (entries.empty()) return;
  // Sorts the pairs bytewise by key, so keys inserted at one spot come out in order once result()
  // keeps their insertion order.
  if (ordered) std::sort(entries.begin(), entries.end());
  const TomlLayout& l = *layout_;
  // Collects the keys written exactly one level below the table, i.e. undotted keys in its own
  // header section.
  auto direct = [&](const TomlSection& s) {
    std::vector<const TomlEntry*> group;
    for (uint32_t id : s.entries) {
      if (l.entries[id].path.size() == table.size() + 1) group.push_back(&l.entries[id]);
    }
    return group;
  };
  if (const TomlSection* s = find_section(table, TomlSection::Kind::Header)) {
    add_lines(*s, table, direct(*s), entries, ordered);
    return;
  }
  if (const TomlSection* s = find_section(table, TomlSection::Kind::Inline)) {
    add_inline(*s, entries, ordered);
    return;
  }
  if (const TomlEntry* e = find_entry(table)) {
    // Written as another kind of value, which reads as no table: this table replaces it.
    std::string body;
    for (const auto& [key, value] : entries) {
      body += (body.empty() ? "{ " : ", ") + toml_key(key) + " = " + value;
    }
    edits_.push_back({e->value_begin, e->value_end, body + " }"});
    return;
  }
  // Made by dotted keys in some section: add more of them there.
  for (const TomlSection& s : l.sections) {
    // Considers sections whose path is a prefix of the table, e.g. the root holding `a.b.x = 1`
    // when the table is ["a","b"].
    if (s.in_array || s.kind == TomlSection::Kind::Inline || !starts_with(table, s.path)) continue;
    std::vector<const TomlEntry*> group;
    for (uint32_t id : s.entries) {
      const TomlEntry& e = l.entries[id];
      if (e.path.size() > table.size() && starts_with(e.path, table)) group.push_back(&e);
    }
    if (group.empty()) continue;
    add_lines(s, table, group, entries, ordered);
    return;
  }
  // Missing, or there only through sub-tables: a top-level table gets a header of its
  // own at the end; a nested one becomes an inline table in its parent.
  bool implicit = std::any_of(l.sections.begin(), l.sections.end(), [&](const TomlSection& s) {
    return !s.in_array && s.kind != TomlSection::Kind::Inline && starts_with(s.path, table);
  });
  if (table.size() == 1 || implicit) {
    append_table(table, entries);
    return;
  }
  std::string body;
  for (const auto& [key, value] : entries) {
    body += (body.empty() ? "{ " : ", ") + toml_key(key) + " = " + value;
  }
  // Recurses upward: missing ["a","b","c"] becomes `c = { ... }` added to ["a","b"]. The path
  // shrinks each time, and a single-segment table always ends in append_table.
  TomlPath parent(table.begin(), table.end() - 1);
  add(parent, {{table.back(), body + " }"}}, ordered);
}

std::expected<std::string, std::string> TomlEditor::result() const {
  // Edits queued after a failed scan are never applied; the scan error is returned instead.
  if (!layout_) return std::unexpected(layout_.error());
  // Stable: insertions at one place keep the order they were made in.
  std::vector<Edit> edits = edits_;
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  size_t at = 0;
  for (size_t k = 0; k < edits.size(); ++k) {
    Edit e = edits[k];
    // Overlapping removals (neighbours in one inline table) merge into one.
    while (e.text.empty() && k + 1 < edits.size() && edits[k + 1].text.empty() &&
           edits[k + 1].begin < e.end) {
      e.end = std::max(e.end, edits[++k].end);
    }
    // An edit starting before the copy point is dropped if it lies wholly inside a removal already
    // applied; any other overlap fails the whole result.
    if (e.begin < at) {
      if (e.end <= at && e.text.empty()) continue;  // inside a removal already made
      return std::unexpected(std::string("overlapping edits"));
    }
    // Copies the untouched text between the previous edit's end and this one's start.
    out.append(text_.substr(at, e.begin - at));
    out += e.text;
    at = e.end;
  }
  out.append(text_.substr(at));
  return out;
}

}  // namespace kelda
