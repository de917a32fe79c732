#include "driver/pipeline.h"

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>

#include "driver/thread.h"
#include "interp/interp.h"
#include "syntax/parser.h"
#include "support/text.h"
#include "syntax/lexer.h"
#include "syntax/source.h"

namespace kelda {
namespace {

RunResult on_worker(const std::string& entry, bool run, std::vector<std::string> args,
                    bool direct) {
  RunResult result;
  ThreadEnd end = run_on_worker("kelda-interp", [&] {
    result = compile_and(entry, run, std::move(args), direct);
  });
  switch (end) {
    case ThreadEnd::Returned:
      return result;
    case ThreadEnd::Panicked:
      return {RunResult::Status::RuntimeFailed, "internal interpreter panic", {}};
    case ThreadEnd::SpawnFailed:
      return {RunResult::Status::RuntimeFailed, "cannot spawn interpreter thread", {}};
  }
  return result;
}

std::string file_label(const std::string& path) {
  std::error_code ec;
  auto canon = std::filesystem::canonical(path, ec);
  auto name = (ec ? std::filesystem::path(path) : canon).filename().string();
  return utf8_lossy(name);
}

}  // namespace

RunResult run_with(const std::string& entry, std::vector<std::string> args, bool direct) {
  return on_worker(entry, true, std::move(args), direct);
}

RunResult check_source(const std::string& entry) { return on_worker(entry, false, {}, false); }

RunResult compile_and(const std::string& entry, bool run, std::vector<std::string> args,
                      bool direct) {
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0) {
    return RunResult::compile_failed(fmt::format("{}: no such file", entry));
  }
  auto text = read_source(entry);
  if (!text) {
    return RunResult::compile_failed(fmt::format("cannot read import {}: {}", entry, text.error()));
  }
  auto tokens = lex(*text);
  if (!tokens) {
    Diag d = tokens.error();
    d.file = file_label(entry);
    return RunResult::compile_failed(d.display());
  }
  auto program = parse(*text);
  if (!program) {
    Diag d = program.error();
    d.file = file_label(entry);
    return RunResult::compile_failed(d.display());
  }
  for (Decl& d : program->decls) set_decl_file(d, file_label(entry));
  return check_then_run(*program, run, std::move(args), direct);
}

RunResult check_then_run(const Program& program, bool run, std::vector<std::string> args,
                         bool direct) {
  // Until the checker lands, `check` cannot succeed and `run` runs unchecked.
  if (!run) return RunResult::compile_failed("type checking is not implemented yet");
  Interp in(program);
  in.set_args(std::move(args));
  in.out().set_stdout(direct);
  RunEnd end = in.run_named("main");
  RunResult r;
  r.output = in.out().take();
  if (auto* f = std::get_if<Fault>(&end.v)) {
    r.status = RunResult::Status::RuntimeFailed;
    r.message = f->msg;
    for (auto it = f->trace.rbegin(); it != f->trace.rend(); ++it) {
      r.message += fmt::format("\n  at {}", *it);
    }
  } else if (auto* e = std::get_if<ErrVal>(&end.v)) {
    r.status = RunResult::Status::RuntimeFailed;
    r.message = e->msg;
  }
  return r;
}

std::string error_report(const ErrVal& e) {
  std::string text = e.origin.empty() ? e.msg : fmt::format("{}: {}", e.origin, e.msg);
  for (const ErrVal* c = e.cause_val(); c != nullptr; c = c->cause_val()) {
    text += fmt::format("\n  caused by: {}", c->msg);
  }
  return text;
}

int report(const RunResult& r) {
  if (!r.output.empty()) {
    std::fwrite(r.output.data(), 1, r.output.size(), stdout);
    std::fflush(stdout);
  }
  if (r.status == RunResult::Status::Success) return 0;
  fmt::print(stderr, "error: {}\n", r.message);
  return 1;
}

}  // namespace kelda
