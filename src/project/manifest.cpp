#include "project/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/text.h"

// The manifest is the only TOML the toolchain reads: the parser is compiled into this
// file alone, reporting failures as values, without the writer (ours is below).
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace kelda {
namespace fs = std::filesystem;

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

// The whole file, or the errno of the failed open or read.
std::expected<std::string, int> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Creates or truncates the file (0666 before umask) and writes all of `text`.
std::expected<void, int> write_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

std::optional<std::string> string_at(const toml::table* t, std::string_view key) {
  if (t == nullptr) return std::nullopt;
  if (const auto* s = t->get_as<std::string>(key)) return s->get();
  return std::nullopt;
}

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

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A TOML basic string. Only ASCII is escaped, so valid UTF-8 stays valid byte for byte.
void append_string(std::string& out, std::string_view s) {
  out += '"';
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
}

void append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    append_string(out, key);
  }
}

// The first text of the record that is not valid UTF-8, named for the error.
std::optional<std::string> invalid_text(const Project& p) {
  if (!utf8_valid(p.name)) return "project.name";
  if (!utf8_valid(p.python)) return "project.python";
  if (p.kelda && !utf8_valid(*p.kelda)) return "project.kelda";
  for (const auto& [name, dep] : p.py_deps) {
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

uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

std::expected<Project, std::string> Project::load(const fs::path& root) {
  fs::path path = manifest_path(root);
  auto text = read_file(path);
  if (!text)
    return std::unexpected(fmt::format("{}: {}", path.string(), os_error_text(text.error())));
  toml::parse_result doc = toml::parse(*text, path.string());
  if (!doc) {
    const toml::parse_error& e = doc.error();
    return std::unexpected(fmt::format("{}: {} at line {}, column {}", path.string(),
                                       e.description(), e.source().begin.line,
                                       e.source().begin.column));
  }
  const toml::table& top = doc.table();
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

std::expected<std::string, std::string> manifest_text(const Project& p) {
  if (auto bad = invalid_text(p)) {
    return std::unexpected(fmt::format("{} is not valid UTF-8", *bad));
  }
  std::string out = "[project]\n";
  auto entry = [&out](std::string_view key, std::string_view value) {
    append_key(out, key);
    out += " = ";
    append_string(out, value);
    out += '\n';
  };
  if (p.kelda) entry("kelda", *p.kelda);
  entry("name", p.name);
  entry("python", p.python);
  if (p.py_deps.empty()) return out;
  out += "\n[py-deps]\n";
  for (const auto& [name, dep] : p.py_deps) {
    if (!dep.module) {
      entry(name, dep.version);
      continue;
    }
    append_key(out, name);
    out += " = { module = ";
    append_string(out, *dep.module);
    out += ", version = ";
    append_string(out, dep.version);
    out += " }\n";
  }
  return out;
}

std::expected<void, std::string> Project::save() const {
  auto text = manifest_text(*this);
  if (!text) return std::unexpected(fmt::format("serialize kelda.toml: {}", text.error()));
  auto written = write_file(manifest_path(root), *text);
  if (!written) {
    return std::unexpected(fmt::format("write kelda.toml: {}", os_error_text(written.error())));
  }
  return {};
}

std::string requirement_lines(const Project& p) {
  std::string out;
  for (const auto& [name, dep] : p.py_deps) {
    out += name;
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
  uint64_t m = load_le(bytes + whole, rest) | (uint64_t{0xFF} << (8 * rest));
  uint64_t length = text.size() + 1;
  if (rest == 7) {
    s.compress(m);
    m = 0;
  }
  s.compress(m | (length << 56));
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

bool has_kd_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;  // ".kd" alone has no extension
  return name.compare(dot + 1, std::string::npos, "kd") == 0;
}

// Directories on the current walk path, so a cycle of symbolic links ends.
using Ancestors = std::vector<std::pair<dev_t, ino_t>>;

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
  ancestors.pop_back();
  ::closedir(d);
}

}  // namespace

void collect_rk(const fs::path& dir, std::vector<fs::path>& out) {
  Ancestors ancestors;
  walk(dir, out, ancestors);
}

}  // namespace kelda
