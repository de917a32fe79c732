/*
 * Finds, reads and writes the project manifest kelda.toml with toml++, collects .kd sources and
 * hashes the pinned requirements. Saving edits the existing text through TomlEditor where it can:
 * the file is parsed into a Project, compared key by key with the wanted one, and only differing
 * keys are replaced, removed or added; the result must then parse back as the wanted project.
 * Without a file, fresh text is written from the record.
 */
#include "project/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "project/files.h"
#include "project/toml_edit.h"
#include "support/text.h"

// The manifest is the only TOML the toolchain reads: the parser is compiled into this
// file alone, reporting failures as values, without the writer (ours is below).
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace kelda {
namespace fs = std::filesystem;

// A relative start is resolved against the working directory, and a start that is not a directory
// begins at its parent. Each directory upward is checked for kelda.toml; the search gives nullopt
// at the filesystem root or when the working directory cannot be read.
std::optional<fs::path> Project::find(const fs::path& start) {
  fs::path p = start;
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    p = cwd / p;
  }
  struct stat st {};
  fs::path dir;
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    dir = p;
  } else {
    if (!p.has_relative_path()) return std::nullopt;
    dir = p.parent_path();
  }
  while (true) {
    fs::path manifest = dir / "kelda.toml";
    if (::stat(manifest.c_str(), &st) == 0) return dir;
    if (!dir.has_relative_path()) return std::nullopt;
    fs::path parent = dir.parent_path();
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

namespace {

fs::path manifest_path(const fs::path& root) {
  return root / "kelda.toml";
}

std::optional<std::string> string_at(const toml::table* t, std::string_view key) {
  if (t == nullptr) return std::nullopt;
  if (const auto* s = t->get_as<std::string>(key)) return s->get();
  return std::nullopt;
}

// A string is the version alone; a table may give version and module; any other TOML type yields a
// default PyDep.
PyDep read_dep(const toml::node& value) {
  PyDep dep;
  if (const auto* s = value.as_string()) {
    dep.version = s->get();
  } else if (const auto* t = value.as_table()) {
    if (auto v = string_at(t, "version")) dep.version = std::move(*v);
    dep.module = string_at(t, "module");
  }
  return dep;
}

// The first text of the record that is not valid UTF-8, named for the error.
std::optional<std::string> invalid_text(const Project& p) {
  if (!utf8_valid(p.name)) return "project.name";
  if (!utf8_valid(p.python)) return "project.python";
  if (p.kelda && !utf8_valid(*p.kelda)) return "project.kelda";
  for (const auto& [name, dep] : p.py_deps) {
    // This name is not valid UTF-8, so a lossy copy is quoted; the later messages quote a name
    // already checked.
    if (!utf8_valid(name)) return fmt::format("the package name {}", quote_str(utf8_lossy(name)));
    if (!utf8_valid(dep.version)) return fmt::format("the version of {}", quote_str(name));
    if (dep.module && !utf8_valid(*dep.module)) {
      return fmt::format("the module of {}", quote_str(name));
    }
  }
  return std::nullopt;
}

uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

// Four words of state mixed by add-rotate-xor rounds; compress folds each 8-byte block in before
// and after one round.
struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL;  // the key is zero, so these are the bare constants
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Gathers n bytes (at most 8) little-endian; n of 0 gives 0.
uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  return m;
}

// Missing tables, missing keys and values of another type leave the defaults, so reading cannot
// fail once the text parses.
Project read_project(const toml::table& top, const fs::path& root) {
  Project p;
  p.root = root;
  const toml::table* project = top.get_as<toml::table>("project");
  if (auto v = string_at(project, "name")) p.name = std::move(*v);
  if (auto v = string_at(project, "python")) p.python = std::move(*v);
  p.kelda = string_at(project, "kelda");
  if (const toml::table* deps = top.get_as<toml::table>("py-deps")) {
    for (const auto& [key, value] : *deps) p.py_deps.emplace(key.str(), read_dep(value));
  }
  return p;
}

std::string parse_message(const toml::parse_error& e) {
  return fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                     e.source().begin.column);
}

std::string dep_value(const PyDep& dep) {
  if (!dep.module) return toml_string(dep.version);
  return fmt::format("{{ module = {}, version = {} }}", toml_string(*dep.module),
                     toml_string(dep.version));
}

// What makes the manifest read `now` where it read `was`, at `key` of `table`: the
// value replaced, the key removed, or the key put in `adds` to be added to the table.
void edit_field(TomlEditor& ed, std::vector<std::pair<std::string, std::string>>& adds,
                const TomlPath& table, const std::string& key,
                const std::optional<std::string>& was, const std::optional<std::string>& now) {
  // A key whose old value was not a string reads as absent yet exists in the text, so ed.has sends
  // it to replace rather than adds.
  if (was == now) return;
  TomlPath path = table;
  path.push_back(key);
  if (!now) {
    ed.remove(path);
  } else if (ed.has(path)) {
    ed.replace(path, toml_string(*now));
  } else {
    adds.emplace_back(key, toml_string(*now));
  }
}

}  // namespace

std::expected<std::string, std::string> edit_manifest(std::string_view text, const Project& want) {
  toml::parse_result doc = toml::parse(text);
  if (!doc) return std::unexpected(parse_message(doc.error()));
  Project had = read_project(doc.table(), want.root);
  TomlEditor ed(text);
  if (!ed.ok()) return std::unexpected(ed.error());
  std::vector<std::pair<std::string, std::string>> adds;
  TomlPath project{"project"};
  edit_field(ed, adds, project, "kelda", had.kelda, want.kelda);
  edit_field(ed, adds, project, "name", had.name, want.name);
  edit_field(ed, adds, project, "python", had.python, want.python);
  ed.add(project, std::move(adds), false);

  TomlPath deps{"py-deps"};
  for (const auto& [name, dep] : had.py_deps) {
    // Dependencies the wanted project dropped are removed before any are changed or added.
    if (!want.py_deps.contains(name)) ed.remove({"py-deps", name});
  }
  std::vector<std::pair<std::string, std::string>> new_deps;
  const toml::table* old_deps = doc.table().get_as<toml::table>("py-deps");
  for (const auto& [name, dep] : want.py_deps) {
    auto it = had.py_deps.find(name);
    if (it == had.py_deps.end()) {
      new_deps.emplace_back(name, dep_value(dep));
      continue;
    }
    if (it->second == dep) continue;
    TomlPath path{"py-deps", name};
    // old_deps is non-null here, since the name was read from that table into had.
    const toml::node* node = old_deps->get(name);
    if (node != nullptr && node->is_table()) {
      // A table may hold keys of its own: change only its version and module.
      std::vector<std::pair<std::string, std::string>> fields;
      edit_field(ed, fields, path, "version", it->second.version, dep.version);
      edit_field(ed, fields, path, "module", it->second.module, dep.module);
      ed.add(path, std::move(fields), false);
    } else {
      // A string entry, or one of another type, is rewritten whole as a string or an inline table.
      ed.replace(path, dep_value(dep));
    }
  }
  ed.add(deps, std::move(new_deps), true);

  auto edited = ed.result();
  if (!edited) return edited;
  toml::parse_result back = toml::parse(*edited);
  // Reparsing must give exactly the wanted record, so an edit that would load as anything else is
  // refused instead of written.
  if (!back || read_project(back.table(), want.root) != want) {
    return std::unexpected(std::string("the edited manifest does not read back as the project"));
  }
  return edited;
}

std::expected<Project, std::string> Project::load(const fs::path& root) {
  fs::path path = manifest_path(root);
  auto text = read_file(path);
  if (!text)
    return std::unexpected(fmt::format("{}: {}", path.string(), os_error_text(text.error())));
  // The path also names the source in toml++'s parse errors.
  toml::parse_result doc = toml::parse(*text, path.string());
  if (!doc)
    return std::unexpected(fmt::format("{}: {}", path.string(), parse_message(doc.error())));
  return read_project(doc.table(), root);
}

std::expected<std::string, std::string> manifest_text(const Project& p) {
  if (auto bad = invalid_text(p)) {
    return std::unexpected(fmt::format("{} is not valid UTF-8", *bad));
  }
  // Keys come in the order kelda, name, python; the [py-deps] table is left out when empty, and a
  // dependency with a module becomes an inline table.
  std::string out = "[project]\n";
  auto entry = [&out](std::string_view key, const std::string& value) {
    out += fmt::format("{} = {}\n", toml_key(key), value);
  };
  if (p.kelda) entry("kelda", toml_string(*p.kelda));
  entry("name", toml_string(p.name));
  entry("python", toml_string(p.python));
  if (p.py_deps.empty()) return out;
  out += "\n[py-deps]\n";
  for (const auto& [name, dep] : p.py_deps) entry(name, dep_value(dep));
  return out;
}

std::expected<void, std::string> Project::save() const {
  if (auto bad = invalid_text(*this)) {
    return std::unexpected(fmt::format("serialize kelda.toml: {} is not valid UTF-8", *bad));
  }
  // A manifest that is a link stays one: the file it names is replaced.
  fs::path path = manifest_path(root);
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    fs::path target = fs::canonical(path, ec);
    // If canonical fails, the link's own path is replaced.
    if (!ec) path = std::move(target);
  }
  auto old = read_file(path);
  std::expected<std::string, std::string> text;
  if (old) {
    text = edit_manifest(*old, *this);
  } else if (old.error() == ENOENT) {
    text = manifest_text(*this);
  } else {
    return std::unexpected(fmt::format("write kelda.toml: {}", os_error_text(old.error())));
  }
  if (!text) return std::unexpected(fmt::format("serialize kelda.toml: {}", text.error()));
  auto written = replace_file(path, *text);
  if (!written) {
    return std::unexpected(fmt::format("write kelda.toml: {}", os_error_text(written.error())));
  }
  return {};
}

std::string requirement_lines(const Project& p) {
  std::string out;
  for (const auto& [name, dep] : p.py_deps) {
    out += name;
    // "*" is written as the bare name; any other version text follows the name directly.
    if (dep.version != "*") out += dep.version;
    out += '\n';
  }
  return out;
}

std::string manifest_stamp(const Project& p) {
  std::string pinned = fmt::format("{}\n{}", p.python, requirement_lines(p));
  return fmt::format("# kelda-manifest: {}", cheap_hash(pinned));
}

uint64_t cheap_hash(std::string_view text) {
  SipState s;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t whole = text.size() & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le(bytes + i, 8));
  // The last block: the remaining bytes, the 0xFF suffix, then the total length
  // (suffix included) in the top byte; the suffix may instead complete a block.
  size_t rest = text.size() - whole;
  // For "abc", whole is 0 and rest 3, so m holds the three bytes with 0xFF in byte 3 and the last
  // block adds 4 in the top byte. When rest is 7 the 0xFF fills byte 7, so that block is
  // compressed alone and the length gets its own block; the shift by 56 keeps only length mod 256.
  uint64_t m = load_le(bytes + whole, rest) | (uint64_t{0xFF} << (8 * rest));
  uint64_t length = text.size() + 1;
  if (rest == 7) {
    s.compress(m);
    m = 0;
  }
  s.compress(m | (length << 56));
  // Finalisation: v2's low byte is flipped, three more rounds run, and the four words are XORed
  // together.
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

fs::path venv(const Project& p) {
  return p.root / ".kelda" / "venv";
}

namespace {

// "x.kd" matches; ".kd" is a hidden name without an extension; only text after the last dot
// counts, so "x.kd.bak" does not.
bool has_kd_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;  // ".kd" alone has no extension
  return name.compare(dot + 1, std::string::npos, "kd") == 0;
}

// Directories on the current walk path, so a cycle of symbolic links ends.
using Ancestors = std::vector<std::pair<dev_t, ino_t>>;

// stat follows symbolic links, so linked directories are walked too, while a directory whose
// device and inode already lie on the current path is skipped, ending cycles. Unreadable entries
// are skipped silently, and files come in readdir order.
void walk(const fs::path& dir, std::vector<fs::path>& out, Ancestors& ancestors) {
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) return;
  for (auto& a : ancestors) {
    if (a.first == dst.st_dev && a.second == dst.st_ino) return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  ancestors.emplace_back(dst.st_dev, dst.st_ino);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = dir / name;
    struct stat st {};
    bool is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      walk(path, out, ancestors);
    } else if (has_kd_extension(name)) {
      out.push_back(std::move(path));
    }
  }
  // Popped after the subtree, so sibling links to one directory are each still walked.
  ancestors.pop_back();
  ::closedir(d);
}

}  // namespace

void collect_rk(const fs::path& dir, std::vector<fs::path>& out) {
  Ancestors ancestors;
  walk(dir, out, ancestors);
}

}  // namespace kelda
