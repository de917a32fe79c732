#include "driver/repl.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "driver/thread.h"
#include "interp/interp.h"
#include "lang/strtext.h"
#include "stdlib/install.h"
#include "support/stdin.h"
#include "syntax/parser.h"

namespace kelda {
namespace {

// A line whose first word is exactly fn, struct or import declares something.
bool is_decl_line(std::string_view line) {
  auto words = strtext::fields(line);
  if (words.empty()) return false;
  return words[0] == "fn" || words[0] == "struct" || words[0] == "import";
}

void decl_line(Interp& in, std::string_view line) {
  auto prog = parse(line, in.session_ids());
  if (!prog) {
    fmt::print(stderr, "error: {}\n", prog.error().display());
    return;
  }
  for (Decl& d : prog->decls) {
    if (auto err = in.repl_decl(std::move(d))) fmt::print(stderr, "error: {}\n", *err);
  }
}

void stmt_line(Interp& in, std::string_view line) {
  auto prog = parse(fmt::format("fn __repl__() {{\n{}\n}}\n", line), in.session_ids());
  if (!prog) {
    fmt::print(stderr, "error: {}\n", prog.error().display());
    return;
  }
  if (prog->decls.empty()) return;
  auto* fn = std::get_if<FnDecl>(&prog->decls[0]);
  if (fn == nullptr) return;
  for (Stmt& s : fn->body) {
    auto r = in.repl_stmt(std::move(s));
    if (auto* v = std::get_if<Value>(&r)) {
      std::string text = render_depth(*v, 0);
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), stdout);
    } else if (auto* f = std::get_if<Fault>(&r)) {
      fmt::print(stderr, "error: {}\n", f->msg);
      return;
    }
  }
}

void session() {
  stdlib::install();
  Interp in{Program{}};
  fmt::print(stderr, "kelda repl (v1: unchecked). ctrl-d to exit.\n");
  for (;;) {
    fmt::print(stderr, "> ");
    std::fflush(stderr);
    // The reader os.readline uses: a line the program reads is not a session line.
    auto raw = stdin_line();
    if (!raw || raw->empty()) break;
    repl_line(in, *raw);
  }
}

}  // namespace

bool repl_line(Interp& in, std::string_view raw) {
  std::string_view line = strtext::trim(raw);
  bool whole = true;
  if (!line.empty()) {
    try {
      if (is_decl_line(line)) {
        decl_line(in, line);
      } else {
        stmt_line(in, line);
      }
    } catch (...) {
      fmt::print(stderr, "error: internal interpreter panic\n");
      whole = false;
    }
  }
  std::string printed = in.out().take();
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  std::fflush(stdout);
  return whole;
}

int run_repl() {
  // The session runs on a worker with the interpreter's large stack, so deep recursion
  // in a line reaches the recursion limit instead of the main thread's stack end.
  ThreadEnd end = run_on_worker("kelda-repl", session);
  if (end == ThreadEnd::Returned) return 0;
  fmt::print(stderr, "error: internal interpreter panic\n");
  return 1;
}

}  // namespace kelda
