// The formatter's and the import organizer's properties, checked on source files and on
// token-level mutants of them that still parse:
//  - fmt is idempotent, keeps the program (the same tree, compared through the tests'
//    printed form) and keeps the comment texts in order;
//  - imports is idempotent, its output is formatted, and it keeps the comment texts and
//    every declaration other than the imports.
//
//   fmt_fuzz [--mutants N] [--seed S] [--report-every K] PATH...
//
// PATHs are .kd files or directories searched for them. Every file that parses is
// checked as it is; with --mutants, N mutants that parse are then made from them
// (deterministically for a seed) and checked too. Each failure prints the input and
// what broke; the exit status is 1 when any property failed or no file was checked.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "show_tree.h"
#include "stdlib/install.h"
#include "syntax/lexer.h"
#include "syntax/parser.h"
#include "tools/format.h"
#include "tools/imports.h"

namespace fs = std::filesystem;
using namespace kelda;

namespace {

// Lexes with trivia and keeps only the comment texts, in source order, so a comment that moves to
// another line or column still compares equal. A text that does not lex yields an empty list.
std::vector<std::string> comment_texts(std::string_view src) {
  std::vector<std::string> out;
  if (auto lexed = lex_trivia(src)) {
    for (Comment& c : lexed->trivia.comments) out.push_back(std::move(c.text));
  }
  return out;
}

// Copies every declaration except the imports into a fresh Program and prints it. This compares
// the organizer's output with its input while ignoring which imports were kept and where they
// went.
std::string show_without_imports(const Program& p) {
  Program rest;
  for (const Decl& d : p.decls) {
    if (!std::holds_alternative<ImportDecl>(d)) rest.decls.push_back(d);
  }
  return show_program(rest);
}

// The first line where two texts differ, for the report.
std::string first_difference(std::string_view a, std::string_view b) {
  // Reads both texts line by line; getline drops the '\n' but keeps a '\r', so a CRLF against LF
  // mismatch shows up as differing line content. When both run out on the same line, the texts
  // differ only in their line breaks: "a\n" and "a" each yield the single line "a".
  std::istringstream ia{std::string(a)}, ib{std::string(b)};
  std::string la, lb;
  for (int line = 1;; ++line) {
    bool ha = static_cast<bool>(std::getline(ia, la));
    bool hb = static_cast<bool>(std::getline(ib, lb));
    if (!ha && !hb) return "(line ends differ)";
    if (!ha || !hb || la != lb) {
      // {:?} prints each line quoted and escaped, so tabs, carriage returns and trailing spaces
      // are visible in the report.
      return fmt::format("line {}: {:?} vs {:?}", line, ha ? la : "<end>", hb ? lb : "<end>");
    }
  }
}

// What broke, or nothing; a source that does not parse has no properties to break.
std::optional<std::string> check_properties(std::string_view src, bool& parsed) {
  // The caller reads `parsed` to count only inputs that parse. The tree's printed form and the
  // comments are taken from the input before any tool runs, so both tools are compared against the
  // same baseline.
  auto tree = parse(src);
  parsed = tree.has_value();
  if (!parsed) return std::nullopt;
  std::string shown = show_program(*tree);
  std::vector<std::string> comments = comment_texts(src);

  auto once = fmt_source(src);
  if (!once) return "fmt failed on a parsed file: " + once.error().display();
  auto twice = fmt_source(*once);
  if (!twice) return "fmt output does not parse: " + twice.error().display() + "\n" + *once;
  if (*twice != *once) {
    return "fmt is not idempotent: " + first_difference(*once, *twice) + "\n--- fmt:\n" + *once;
  }
  // fmt_source(*once) has already succeeded, so *once parses and `again` holds a value.
  auto again = parse(*once);
  if (show_program(*again) != shown) {
    return "fmt changed the tree: " + first_difference(shown, show_program(*again)) +
           "\n--- fmt:\n" + *once;
  }
  if (comment_texts(*once) != comments) return "fmt changed the comments\n--- fmt:\n" + *once;

  // These checks use the original source, not the formatted one, so the organizer is tested on
  // unformatted layouts too.
  auto org = organize_source(src);
  if (!org) return "imports failed on a parsed file: " + org.error().display();
  auto org2 = organize_source(*org);
  if (!org2) return "imports output does not parse: " + org2.error().display() + "\n" + *org;
  if (*org2 != *org) {
    return "imports is not idempotent: " + first_difference(*org, *org2) + "\n--- imports:\n" +
           *org;
  }
  // fmt_source(*org) cannot fail here, because organize_source(*org) already parsed the same text.
  auto org_fmt = fmt_source(*org);
  if (*org_fmt != *org) {
    return "imports output is not formatted: " + first_difference(*org, *org_fmt) +
           "\n--- imports:\n" + *org;
  }
  if (show_without_imports(*parse(*org)) != show_without_imports(*tree)) {
    return "imports changed a declaration\n--- imports:\n" + *org;
  }
  if (comment_texts(*org) != comments) return "imports changed the comments\n--- imports:\n" + *org;
  return std::nullopt;
}

// ---- Mutation ----

// splitmix64: the same sequence for a seed on every platform.
struct Rng {
  // The splitmix64 state advances by a fixed constant on each call. Output depends only on the
  // seed, which makes a failing mutant reproducible from its seed and index.
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Reduces the output modulo n. n == 0 gives 0 rather than dividing by zero; callers only index
  // with it when their container is non-empty.
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

struct Range {
  // A half-open byte range [begin, end) into the text that was lexed.
  size_t begin, end;  // bytes
};

// The byte ranges of the tokens of `src` (line breaks left out), or nothing when it
// does not lex.
std::optional<std::vector<Range>> token_ranges(std::string_view src) {
  // Converts the lexer's line/column spans into byte offsets. The cursor only moves forward, which
  // works because tokens arrive in source order and each end follows its start.
  auto toks = lex(src);
  if (!toks) return std::nullopt;
  std::vector<Range> out;
  size_t byte = 0;
  uint32_t line = 1, col = 1;
  // Moves the cursor to (l, c), which lies at or after it.
  auto seek = [&](uint32_t l, uint32_t c) {
    while (line < l) {
      if (src[byte++] == '\n') {
        ++line;
        col = 1;
      }
    }
    while (col < c) {
      // A column is one character, so any UTF-8 continuation bytes (10xxxxxx) are skipped as well.
      // For example, "é" is two bytes, so going from column 1 to column 2 moves the byte offset
      // from 0 to 2.
      ++byte;
      while (byte < src.size() && (static_cast<unsigned char>(src[byte]) & 0xC0) == 0x80) ++byte;
      ++col;
    }
    return byte;
  };
  for (const Spanned& t : *toks) {
    if (t.tok.kind == Tok::Newline) continue;
    size_t b = seek(t.span.line, t.span.col);
    size_t e = seek(t.span.line, t.end_col);
    out.push_back(Range{b, e});
  }
  return out;
}

// Replacement and insertion material: names, numbers including long and small floats, strings with
// escapes, punctuation, keywords, whole small expressions, and newline and comment pieces that
// make the formatter move trivia.
constexpr std::string_view kVocabulary[] = {"x",
                                            "y",
                                            "f",
                                            "P",
                                            "math",
                                            "os",
                                            "torch",
                                            "Result",
                                            "Request",
                                            "1",
                                            "2.5",
                                            "0.0001",
                                            "100000000000000000000.0",
                                            "\"s\"",
                                            "\"a\\tb\\n\"",
                                            "(",
                                            ")",
                                            "{",
                                            "}",
                                            "[",
                                            "]",
                                            ",",
                                            ".",
                                            ":",
                                            ":=",
                                            "=",
                                            "==",
                                            "!=",
                                            "<",
                                            "+",
                                            "-",
                                            "*",
                                            "/",
                                            "%",
                                            "@",
                                            "&&",
                                            "||",
                                            "!",
                                            "?",
                                            "fn",
                                            "struct",
                                            "import",
                                            "py",
                                            "return",
                                            "if",
                                            "else",
                                            "for",
                                            "range",
                                            "break",
                                            "continue",
                                            "check",
                                            "with",
                                            "none",
                                            "true",
                                            "false",
                                            "map[str]int{}",
                                            "[]int{}",
                                            "P{a: 1}",
                                            "int(x)",
                                            "\n",
                                            "\n\n",
                                            "// note\n",
                                            "\n// own\n",
                                            "\n\n// after blank\n"};

class Mutator {
 public:
  // pool_ collects the text of every token of every seed. ranges_ gets exactly one entry per seed,
  // empty when the seed does not lex, so ranges_[s] always belongs to seeds_[s].
  Mutator(std::vector<std::string> seeds, uint64_t seed) : seeds_(std::move(seeds)), rng_{seed} {
    for (const std::string& s : seeds_) {
      if (auto r = token_ranges(s)) {
        for (const Range& t : *r) pool_.emplace_back(s.substr(t.begin, t.end - t.begin));
        ranges_.push_back(std::move(*r));
      } else {
        ranges_.emplace_back();
      }
    }
  }

  // A mutant of a random seed: one to three token-level edits.
  std::string next() {
    // Each edit shifts byte offsets, so the text is lexed again before every edit. Editing stops
    // early once the text no longer lexes or has no tokens left.
    std::string text = seeds_[rng_.below(seeds_.size())];
    size_t edits = 1 + rng_.below(3);
    for (size_t k = 0; k < edits; ++k) {
      auto toks = token_ranges(text);
      if (!toks || toks->empty()) break;
      edit(text, *toks);
    }
    // Roughly one mutant in forty also gets CRLF line ends.
    if (rng_.below(40) == 0) text = crlf(text);
    return text;
  }

 private:
  std::vector<std::string> seeds_;
  std::vector<std::string> pool_;
  std::vector<std::vector<Range>> ranges_;  // the tokens of each seed
  Rng rng_;

  // The text of a run of one to eight tokens of a random seed, as written there.
  std::string any_run() {
    // Takes a run of tokens from the starting index up to seven more, clamped to the seed's last
    // token. With 10 tokens, from = 3 and an offset of 7 gives to = min(9, 10) = 9. The substring
    // keeps whatever spacing and comments lie between those tokens.
    size_t s = rng_.below(seeds_.size());
    const auto& toks = ranges_[s];
    // A seed without tokens contributes a single space.
    if (toks.empty()) return " ";
    size_t from = rng_.below(toks.size());
    size_t to = std::min(toks.size() - 1, from + rng_.below(8));
    return seeds_[s].substr(toks[from].begin, toks[to].end - toks[from].begin);
  }

  std::string_view any_token() {
    // Picks from the fixed vocabulary half of the time, or every time when no seed produced
    // tokens; otherwise it picks a token taken from a seed.
    if (pool_.empty() || rng_.below(2) == 0) {
      return kVocabulary[rng_.below(std::size(kVocabulary))];
    }
    return pool_[rng_.below(pool_.size())];
  }

  // Inserts '\r' before every '\n', so an existing "\r\n" becomes "\r\r\n".
  static std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }

  // Each of the twelve cases makes one edit around token i: delete, duplicate, swap with the next
  // token, replace, insert before, break the line, add a trailing comment, add an own-line
  // comment, add a blank line, parenthesize, insert a run from a seed, or wrap a span of tokens in
  // parentheses.
  void edit(std::string& text, const std::vector<Range>& toks) {
    size_t i = rng_.below(toks.size());
    Range t = toks[i];
    std::string tok = text.substr(t.begin, t.end - t.begin);
    switch (rng_.below(12)) {
      case 0: text.erase(t.begin, t.end - t.begin); return;
      case 1: text.insert(t.end, " " + tok); return;
      case 2: {
        if (i + 1 >= toks.size()) return;
        Range u = toks[i + 1];
        std::string next = text.substr(u.begin, u.end - u.begin);
        // The later token is replaced first, so t's offsets are still valid when the earlier token
        // is replaced.
        text.replace(u.begin, u.end - u.begin, tok);
        text.replace(t.begin, t.end - t.begin, next);
        return;
      }
      case 3: text.replace(t.begin, t.end - t.begin, any_token()); return;
      case 4: text.insert(t.begin, std::string(any_token()) + " "); return;
      case 5: text.insert(t.end, "\n"); return;
      // The token index makes each inserted comment text distinct, so comments that change order
      // are detected.
      case 6: text.insert(t.end, " // c" + std::to_string(i) + "\n"); return;
      case 7: text.insert(t.begin, "\n// own " + std::to_string(i) + "\n"); return;
      case 8: text.insert(t.end, "\n\n"); return;
      case 9: text.replace(t.begin, t.end - t.begin, "(" + tok + ")"); return;
      case 10: text.insert(t.begin, any_run() + " "); return;
      case 11: {
        size_t j = std::min(toks.size() - 1, i + rng_.below(6));
        // j is at least i, so the ")" goes in first. Inserting "(" first would shift toks[j].end
        // by one byte.
        text.insert(toks[j].end, ")");
        text.insert(t.begin, "(");
        return;
      }
      default: return;
    }
  }
};

std::optional<std::string> slurp(const fs::path& p) {
  // Binary mode passes CR bytes to the lexer unchanged.
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void collect(const fs::path& p, std::vector<fs::path>& out) {
  std::error_code ec;
  // The error_code overloads keep directory errors from throwing. A path that is not a directory,
  // including one that does not exist, is added as given, and slurp later reports it as "cannot
  // read".
  if (fs::is_directory(p, ec)) {
    for (const auto& e : fs::recursive_directory_iterator(p, ec)) {
      if (e.is_regular_file() && e.path().extension() == ".kd") out.push_back(e.path());
    }
  } else {
    out.push_back(p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t mutants = 0;
  uint64_t seed = 1;
  size_t report_every = 0;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A flag with no value after it falls through and is taken as a path. strtoull returns 0 for
    // text that is not a number.
    if (a == "--mutants" && i + 1 < argc) {
      mutants = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--report-every" && i + 1 < argc) {
      report_every = std::strtoull(argv[++i], nullptr, 10);
    } else {
      collect(argv[i], files);
    }
  }
  // Sorting fixes the file order, and with it the order of seeds_, so the same seed produces the
  // same mutants regardless of directory iteration order.
  std::sort(files.begin(), files.end());
  // organize_source reads the module registry, so it must be filled before any check runs.
  stdlib::install();

  size_t failures = 0, checked = 0;
  std::vector<std::string> seeds;
  // Returns whether the input parsed. Only inputs that parse count toward `checked`, and only
  // those are checked.
  auto run = [&](const std::string& name, const std::string& src) {
    bool parsed = false;
    auto broke = check_properties(src, parsed);
    if (parsed) ++checked;
    if (broke) {
      ++failures;
      fmt::print("FAIL {}: {}\n--- input:\n{}\n--- end\n", name, *broke, src);
    }
    return parsed;
  };
  for (const fs::path& f : files) {
    auto text = slurp(f);
    if (!text) {
      fmt::print("FAIL {}: cannot read\n", f.string());
      ++failures;
      continue;
    }
    // Only files that parse become mutation seeds.
    if (run(f.string(), *text)) seeds.push_back(std::move(*text));
  }
  size_t corpus = checked;
  fmt::print("{} files, {} parsed and checked\n", files.size(), corpus);

  if (mutants > 0 && !seeds.empty()) {
    Mutator m(std::move(seeds), seed);
    size_t made = 0, tried = 0;
    // `made` counts only mutants that parse, while `tried` counts every attempt. The report prints
    // every report_every parsed mutants and flushes, so progress shows even when output is piped.
    while (made < mutants) {
      ++tried;
      std::string text = m.next();
      if (!run(fmt::format("mutant {} (seed {})", tried, seed), text)) continue;
      ++made;
      if (report_every > 0 && made % report_every == 0) {
        fmt::print("{} mutants checked ({} made), {} failures\n", made, tried, failures);
        std::fflush(stdout);
      }
    }
    fmt::print("{} mutants that parse checked, of {} made; {} failures\n", made, tried, failures);
  }
  if (checked == 0) fmt::print("FAIL: nothing checked\n");
  // Exits 0 only when at least one input was checked and no property failed or file went unread.
  return failures == 0 && checked > 0 ? 0 : 1;
}
