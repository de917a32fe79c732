// Editing TOML text in place, so that a file a person wrote keeps its comments, layout,
// key order and everything the toolchain does not read: the text is scanned for where
// each table and key-value pair is written, and changes are expressed as replacements,
// removals and insertions at those places. Only the changed parts are rewritten. The
// scanner expects a document a TOML parser has accepted; anything it cannot follow is an
// error, never a guess. Holds no state beyond one editor's pending edits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelda {

using TomlPath = std::vector<std::string>;  // decoded key segments from the root

// Where one key-value pair is written. Offsets are bytes into the text.
struct TomlEntry {
  TomlPath path;        // the table's path followed by the written key's segments
  size_t key_segments;  // how many segments the written (possibly dotted) key has
  size_t line_begin;    // a line statement's line start; an inline entry's key start
  size_t key_begin;
  size_t value_begin, value_end;
  size_t stmt_end;   // a line statement: past its comment and line break
  uint32_t section;  // the section it is written in
};

// A place where keys are written: the root (before the first header), a [header] or
// [[header]] section, or an inline table { ... }.
struct TomlSection {
  enum class Kind : uint8_t { Root, Header, ArrayHeader, Inline };
  Kind kind;
  TomlPath path;
  size_t begin;       // the header line's start; an inline table's "{"
  size_t header_end;  // past the header line; just past "{" for an inline table
  size_t end;         // where the next header line starts, or the text ends; the "}"
  bool in_array;      // within an array (of tables, or a value): not addressable by path
  std::vector<uint32_t> entries;  // written in it, in text order
};

struct TomlLayout {
  std::vector<TomlSection> sections;
  std::vector<TomlEntry> entries;
};

// The layout of a whole document, or what could not be followed and where.
std::expected<TomlLayout, std::string> scan_toml(std::string_view text);

// A TOML basic string holding `s` (only ASCII is escaped); a key bare when it can be.
std::string toml_string(std::string_view s);
std::string toml_key(std::string_view key);

// Pending edits of one text. Values are TOML value texts. Paths address tables and keys
// however they are written: [header] sections, dotted keys or inline tables.
class TomlEditor {
 public:
  explicit TomlEditor(std::string_view text);
  // False when the text could not be scanned (`error` says why); nothing else works then.
  bool ok() const { return layout_.has_value(); }
  const std::string& error() const { return layout_.error(); }

  // Whether a key is written at `path`.
  bool has(const TomlPath& path) const;
  // Replaces the value written at `path`, which must exist.
  void replace(const TomlPath& path, std::string value);
  // Removes the key at `path` and every key and table below it.
  void remove(const TomlPath& path);
  // Adds `key = value` pairs to the table at `table`, where that table is written (a
  // header section, an inline table, dotted keys), making the table when it is missing.
  // With `ordered`, each new key goes before the first key of the table that sorts
  // after it (bytewise), else after the table's last key.
  void add(const TomlPath& table, std::vector<std::pair<std::string, std::string>> entries,
           bool ordered);
  // The text with every edit applied.
  std::expected<std::string, std::string> result() const;

 private:
  struct Edit {
    size_t begin, end;  // the replaced range; empty for an insertion
    std::string text;
  };

  const TomlEntry* find_entry(const TomlPath& path) const;
  const TomlSection* find_section(const TomlPath& path, TomlSection::Kind kind) const;
  void add_lines(const TomlSection& s, const TomlPath& table,
                 const std::vector<const TomlEntry*>& group,
                 const std::vector<std::pair<std::string, std::string>>& entries, bool ordered);
  void add_inline(const TomlSection& s,
                  const std::vector<std::pair<std::string, std::string>>& entries, bool ordered);
  void append_table(const TomlPath& table,
                    const std::vector<std::pair<std::string, std::string>>& entries);
  size_t attached_start(const TomlEntry& e, const TomlSection& s) const;
  std::string indent_of(size_t line_begin) const;
  void insert(size_t at, std::string text) { edits_.push_back({at, at, std::move(text)}); }

  std::string_view text_;
  std::expected<TomlLayout, std::string> layout_;
  std::string nl_;  // the text's line break: "\r\n" when it uses those, else "\n"
  std::vector<Edit> edits_;
  bool appended_ = false;  // a table was added at the end
};

}  // namespace kelda
