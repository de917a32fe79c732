#include "stdlib/glob.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "support/text.h"

namespace kelda {
namespace {

constexpr std::string_view kErrWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kErrRecursive = "recursive wildcards must form a single path component";
constexpr std::string_view kErrRange = "invalid range pattern";

enum class TokKind : uint8_t { Char, Any, Star, Set };

struct Tok {
  TokKind kind;
  char32_t c = 0;    // Char
  uint32_t set = 0;  // Set: index into Pattern::sets
};

struct CharSet {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // single characters are lo == hi
};

enum class CompKind : uint8_t { Literal, Wild, Recursive };

struct Component {
  CompKind kind;
  std::string literal;     // Literal: the name as spelled
  std::vector<Tok> toks;   // Wild
  bool dot_first = false;  // Wild: begins with a literal ".", so it may match hidden names
};

struct Pattern {
  bool absolute = false;
  bool slash_suffix = false;  // spelled with a trailing "/"
  bool want_dir = false;      // every match must be a directory
  std::vector<Component> comps;
  std::vector<CharSet> sets;
  // Pattern positions from the first "**" on can be reached again and again through
  // links, so only those are remembered per directory.
  size_t first_recursive = 0;
};

std::string syntax_error(size_t pos, std::string_view cause) {
  return fmt::format("Pattern syntax error near position {}: {}", pos, cause);
}

// Splits the pattern into components, checking it whole so that error positions count
// characters of the full pattern.
std::expected<Pattern, std::string> parse_pattern(std::string_view text) {
  std::u32string cs;
  for (size_t i = 0; i < text.size();) cs.push_back(utf8_next(text, i));

  Pattern pat;
  pat.absolute = !cs.empty() && cs[0] == U'/';
  Component cur{CompKind::Literal, {}, {}, false};
  bool wild = false;
  auto finish = [&] {
    if (cur.literal.empty() && cur.kind != CompKind::Recursive) return;  // repeated "/"
    if (cur.kind != CompKind::Recursive && wild) cur.kind = CompKind::Wild;
    if (cur.kind == CompKind::Wild) {
      cur.dot_first = cur.toks[0].kind == TokKind::Char && cur.toks[0].c == U'.';
    }
    pat.comps.push_back(std::move(cur));
    cur = Component{CompKind::Literal, {}, {}, false};
    wild = false;
  };

  size_t i = 0;
  while (i < cs.size()) {
    char32_t c = cs[i];
    if (c == U'/') {
      finish();
      ++i;
      continue;
    }
    if (c == U'*') {
      size_t run = 1;
      while (i + run < cs.size() && cs[i + run] == U'*') ++run;
      if (run > 2) return std::unexpected(syntax_error(i + 2, kErrWildcards));
      if (run == 2) {
        if (i > 0 && cs[i - 1] != U'/') return std::unexpected(syntax_error(i - 1, kErrRecursive));
        if (i + 2 < cs.size() && cs[i + 2] != U'/') {
          return std::unexpected(syntax_error(i + 2, kErrRecursive));
        }
        cur.kind = CompKind::Recursive;
        cur.literal = "**";
        i += 2;
        continue;
      }
      cur.toks.push_back({TokKind::Star});
      utf8_append(cur.literal, c);
      wild = true;
      ++i;
      continue;
    }
    if (c == U'?') {
      cur.toks.push_back({TokKind::Any});
      utf8_append(cur.literal, c);
      wild = true;
      ++i;
      continue;
    }
    if (c == U'[') {
      size_t j = i + 1;
      CharSet set;
      if (j < cs.size() && cs[j] == U'!') set.negated = true, ++j;
      // The first member may be "]"; a set ends at the next "]" and never spans a "/".
      if (j >= cs.size() || cs[j] == U'/') return std::unexpected(syntax_error(i, kErrRange));
      size_t end = j + 1;
      while (end < cs.size() && cs[end] != U']' && cs[end] != U'/') ++end;
      if (end >= cs.size() || cs[end] == U'/') return std::unexpected(syntax_error(i, kErrRange));
      for (size_t k = j; k < end;) {
        if (k + 2 < end && cs[k + 1] == U'-') {
          set.ranges.emplace_back(cs[k], cs[k + 2]);
          k += 3;
        } else {
          set.ranges.emplace_back(cs[k], cs[k]);
          ++k;
        }
      }
      cur.toks.push_back({TokKind::Set, 0, static_cast<uint32_t>(pat.sets.size())});
      pat.sets.push_back(std::move(set));
      for (size_t k = i; k <= end; ++k) utf8_append(cur.literal, cs[k]);
      wild = true;
      i = end + 1;
      continue;
    }
    cur.toks.push_back({TokKind::Char, c});
    utf8_append(cur.literal, c);
    ++i;
  }
  pat.slash_suffix = !cs.empty() && cs.back() == U'/' && cs.size() > 1;
  finish();
  pat.want_dir =
      pat.slash_suffix || (!pat.comps.empty() && pat.comps.back().kind == CompKind::Recursive);
  pat.first_recursive = pat.comps.size();
  for (size_t k = 0; k < pat.comps.size(); ++k) {
    if (pat.comps[k].kind == CompKind::Recursive) {
      pat.first_recursive = k;
      break;
    }
  }
  return pat;
}

bool is_ascii_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool same_letter(char32_t p, char32_t c) {
  return p == c || (is_ascii_letter(p) && is_ascii_letter(c) && (p | 0x20) == (c | 0x20));
}

bool in_ranges(const CharSet& set, char32_t c) {
  for (auto [lo, hi] : set.ranges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

bool in_set(const CharSet& set, char32_t c) {
  bool hit = in_ranges(set, c) || (is_ascii_letter(c) && in_ranges(set, c ^ 0x20));
  return hit != set.negated;
}

// Wildcard matching with backtracking to the last "*" only, which suffices because a
// later "*" can absorb whatever an earlier one would.
bool match_name(const Pattern& pat, const Component& comp, std::u32string_view name) {
  if (!name.empty() && name[0] == U'.' && !comp.dot_first) return false;
  const auto& toks = comp.toks;
  size_t p = 0;
  size_t n = 0;
  size_t star_p = std::u32string_view::npos;
  size_t star_n = 0;
  while (n < name.size()) {
    if (p < toks.size()) {
      const Tok& t = toks[p];
      bool one = false;
      switch (t.kind) {
        case TokKind::Star:
          star_p = ++p;
          star_n = n;
          continue;
        case TokKind::Char: one = same_letter(t.c, name[n]); break;
        case TokKind::Any: one = true; break;
        case TokKind::Set: one = in_set(pat.sets[t.set], name[n]); break;
      }
      if (one) {
        ++p;
        ++n;
        continue;
      }
    }
    if (star_p == std::u32string_view::npos) return false;
    p = star_p;
    n = ++star_n;
  }
  while (p < toks.size() && toks[p].kind == TokKind::Star) ++p;
  return p == toks.size();
}

enum class Kind : uint8_t { Unknown, Missing, Dir, LinkDir, Other };

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

struct DirIdHash {
  size_t operator()(const DirId& d) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(d.ino) * 0x9E3779B97F4A7C15ULL ^
                                 static_cast<uint64_t>(d.dev));
  }
};

const char* fs_path(const std::string& path) {
  return path.empty() ? "." : path.c_str();
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Kind kind_from_stat(const std::string& path) {
  struct stat st {};
  if (::lstat(fs_path(path), &st) != 0) return Kind::Missing;
  if (S_ISDIR(st.st_mode)) return Kind::Dir;
  if (!S_ISLNK(st.st_mode)) return Kind::Other;
  if (::stat(fs_path(path), &st) == 0 && S_ISDIR(st.st_mode)) return Kind::LinkDir;
  return Kind::Other;
}

// The kind of a listed entry; only links and file systems that do not give the type
// cost a system call.
Kind kind_from_dirent(const std::string& path, unsigned char type) {
  switch (type) {
    case DT_DIR: return Kind::Dir;
    case DT_UNKNOWN: return kind_from_stat(path);
    case DT_LNK: {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? Kind::LinkDir : Kind::Other;
    }
    default: return Kind::Other;
  }
}

bool is_dir(Kind k) {
  return k == Kind::Dir || k == Kind::LinkDir;
}

// One walk over the tree. A node is a directory to expand with the pattern positions
// (indexes of the next component to match) that are alive in it.
class Walker {
 public:
  explicit Walker(const Pattern& pat) : pat_(pat), n_(pat.comps.size()), marks_(n_ + 1) {}

  std::vector<std::string> run() {
    arrive(pat_.absolute ? "/" : "", {0}, Kind::Unknown);
    while (true) {
      while (!stack_.empty()) {
        Node node = std::move(stack_.back());
        stack_.pop_back();
        expand(std::move(node));
      }
      if (deferred_.empty()) break;
      // Links are followed only after the real tree, in path order, so that a place
      // reached both ways is reported under its real path, and the outcome does not
      // depend on the order the system lists entries in.
      std::sort(deferred_.begin(), deferred_.end(),
                [](const Node& a, const Node& b) { return a.path > b.path; });
      stack_ = std::move(deferred_);
      deferred_.clear();
    }
    std::vector<std::string> out;
    out.reserve(found_.size());
    for (const auto& p : found_) out.push_back(utf8_lossy(p));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  struct Node {
    std::string path;
    std::vector<uint32_t> states;
  };

  // A path that matched up to the given positions: adds the positions a "**" reaches
  // without consuming a level, reports it when the whole pattern matched, and queues
  // it for expansion when something remains. `kind` is resolved only when needed.
  void arrive(std::string path, const std::vector<uint32_t>& states, Kind kind) {
    std::fill(marks_.begin(), marks_.end(), 0);
    for (uint32_t s : states) marks_[s] = 1;
    for (size_t i = 0; i < n_; ++i) {
      if (marks_[i] && pat_.comps[i].kind == CompKind::Recursive) marks_[i + 1] = 1;
    }
    auto resolve = [&] {
      if (kind == Kind::Unknown) kind = kind_from_stat(path);
      return kind;
    };
    if (marks_[n_] && !path.empty() && (!pat_.want_dir || is_dir(resolve()))) {
      found_.push_back(pat_.slash_suffix && path != "/" ? path + "/" : path);
    }
    Node node;
    for (size_t i = 0; i < n_; ++i) {
      if (marks_[i]) node.states.push_back(static_cast<uint32_t>(i));
    }
    if (node.states.empty() || !is_dir(resolve())) return;
    bool repeatable = node.states.back() >= pat_.first_recursive;
    node.path = std::move(path);
    (kind == Kind::LinkDir && repeatable ? deferred_ : stack_).push_back(std::move(node));
  }

  // Drops the positions from the first "**" on that this directory was already
  // expanded with (under any spelling); false when nothing is left.
  bool first_visit(Node& node, DirId id) {
    auto& done = expanded_[id];
    std::vector<uint32_t> keep;
    for (uint32_t s : node.states) {
      if (s < pat_.first_recursive) {
        keep.push_back(s);
      } else if (std::find(done.begin(), done.end(), s) == done.end()) {
        done.push_back(s);
        keep.push_back(s);
      }
    }
    node.states = std::move(keep);
    return !node.states.empty();
  }

  void expand(Node node) {
    bool reads = false;
    for (uint32_t s : node.states) reads |= pat_.comps[s].kind != CompKind::Literal;
    DIR* dir = reads ? ::opendir(fs_path(node.path)) : nullptr;
    if (node.states.back() >= pat_.first_recursive) {
      struct stat st {};
      int rc = dir != nullptr ? ::fstat(::dirfd(dir), &st) : ::stat(fs_path(node.path), &st);
      if (rc != 0 || !first_visit(node, DirId{st.st_dev, st.st_ino})) {
        if (dir != nullptr) ::closedir(dir);
        return;
      }
    }

    // Literal components are looked up by name; an entry that also matches a
    // wildcard position is merged into the same child.
    std::vector<std::pair<std::string_view, std::vector<uint32_t>>> literals;
    for (uint32_t s : node.states) {
      const Component& c = pat_.comps[s];
      if (c.kind != CompKind::Literal) continue;
      auto it = std::find_if(literals.begin(), literals.end(),
                             [&](const auto& l) { return l.first == c.literal; });
      if (it == literals.end()) it = literals.insert(literals.end(), {c.literal, {}});
      it->second.push_back(s + 1);
    }

    if (dir != nullptr) {
      std::u32string name32;
      std::vector<uint32_t> next;
      while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        next.clear();
        bool decoded = false;
        bool hidden = name[0] == '.';
        Kind kind = Kind::Unknown;
        std::string path;
        auto entry_kind = [&] {
          if (kind != Kind::Unknown) return kind;
          if (e->d_type == DT_DIR) return kind = Kind::Dir;
          if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return kind = Kind::Other;
          if (path.empty()) path = join(node.path, name);
          return kind = kind_from_dirent(path, e->d_type);
        };
        for (uint32_t s : node.states) {
          const Component& c = pat_.comps[s];
          switch (c.kind) {
            case CompKind::Literal: break;
            case CompKind::Wild:
              if (!decoded) {
                name32.clear();
                for (size_t i = 0; i < name.size();) name32.push_back(utf8_next(name, i));
                decoded = true;
              }
              if (match_name(pat_, c, name32)) next.push_back(s + 1);
              break;
            case CompKind::Recursive:
              if (!hidden && is_dir(entry_kind())) next.push_back(s);  // one more level
              break;
          }
        }
        if (!literals.empty()) {
          auto it = std::find_if(literals.begin(), literals.end(),
                                 [&](const auto& l) { return l.first == name; });
          if (it != literals.end()) {
            it->second.insert(it->second.end(), next.begin(), next.end());
            continue;
          }
        }
        if (next.empty()) continue;
        if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) entry_kind();  // free, no call
        if (path.empty()) path = join(node.path, name);
        arrive(std::move(path), next, kind);
      }
      ::closedir(dir);
    }

    for (auto& [name, states] : literals) {
      std::string path = join(node.path, name);
      Kind kind = kind_from_stat(path);
      if (kind == Kind::Missing) continue;
      arrive(std::move(path), states, kind);
    }
  }

  const Pattern& pat_;
  size_t n_;
  std::vector<char> marks_;  // scratch for arrive: which positions are alive
  std::vector<Node> stack_;
  std::vector<Node> deferred_;  // directories reached through links, walked last
  std::unordered_map<DirId, std::vector<uint32_t>, DirIdHash> expanded_;
  std::vector<std::string> found_;
};

}  // namespace

std::expected<std::vector<std::string>, std::string> glob_paths(std::string_view pattern) {
  auto pat = parse_pattern(pattern);
  if (!pat) return std::unexpected(std::move(pat.error()));
  // No path holds a NUL, and the system calls would read the pattern's text short.
  if (pattern.find('\0') != std::string_view::npos) return std::vector<std::string>{};
  return Walker(*pat).run();
}

}  // namespace kelda
