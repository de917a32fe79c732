/*
 * Carries an entry file through loading, Python provisioning and checking, and optionally a run of
 * `main`, ending in one RunResult. `run_with` and `check_source` differ only in the `run` flag
 * they give `on_worker`, which runs `compile_and` on the "kelda-interp" thread and turns a panic
 * or a failed spawn into a runtime failure. `compile_and` stops at the first failing stage and
 * passes a loaded program to `check_then_run`. `report` turns the finished result into printed
 * text and an exit status.
 */
#include "driver/pipeline.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>

#include "check/checker.h"
#include "driver/provision.h"
#include "driver/thread.h"
#include "interp/interp.h"
#include "lang/modules.h"
#include "stdlib/install.h"
#include "syntax/loader.h"
#include "syntax/source.h"

namespace kelda {
namespace {

RunResult on_worker(const std::string& entry, bool run, std::vector<std::string> args,
                    bool direct) {
  RunResult result;
  ThreadEnd end = run_on_worker("kelda-interp",
                                [&] { result = compile_and(entry, run, std::move(args), direct); });
  switch (end) {
    case ThreadEnd::Returned: return result;
    case ThreadEnd::Panicked:
      return {RunResult::Status::RuntimeFailed, "internal interpreter panic", {}};
    case ThreadEnd::SpawnFailed:
      return {RunResult::Status::RuntimeFailed, "cannot spawn interpreter thread", {}};
  }
  // Reached only for a ThreadEnd value outside the three cases above.
  return result;
}

}  // namespace

RunResult run_with(const std::string& entry, std::vector<std::string> args, bool direct) {
  return on_worker(entry, true, std::move(args), direct);
}

RunResult check_source(const std::string& entry) {
  return on_worker(entry, false, {}, false);
}

RunResult compile_and(const std::string& entry, bool run, std::vector<std::string> args,
                      bool direct) {
  // Stat first, so a missing path or a directory gets a one-line message instead of a loader
  // diagnostic.
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0) {
    return RunResult::compile_failed(fmt::format("{}: no such file", entry));
  }
  if (!S_ISREG(st.st_mode)) {
    return RunResult::compile_failed(fmt::format("{}: {}", entry, kNotRegular));
  }
  // Also done in `check_then_run`, which is declared for callers that already hold a loaded
  // Program.
  stdlib::install();
  auto program = load(entry, std_module_names());
  if (!program) return RunResult::compile_failed(program.error().display());
  // Provisioning comes before checking; with `run` false, only the import declarations are
  // checked.
  if (auto ready = provision_py(program->decls, entry, run); !ready) {
    return RunResult::compile_failed(std::move(ready.error()));
  }
  return check_then_run(*program, run, std::move(args), direct);
}

RunResult check_then_run(const Program& program, bool run, std::vector<std::string> args,
                         bool direct) {
  stdlib::install();
  StaticFacts facts;
  // Every diagnostic is kept, one per line: two diagnostics give "first\nsecond".
  std::vector<Diag> diags = check_with(program, true, &facts);
  if (!diags.empty()) {
    std::string msg;
    for (const Diag& d : diags) {
      if (!msg.empty()) msg += '\n';
      msg += d.display();
    }
    return RunResult::compile_failed(std::move(msg));
  }
  // Check-only success: Success status, with empty message and output.
  if (!run) return {};
  Interp in(program);
  in.set_facts(&facts);
  in.set_args(std::move(args));
  in.out().set_stdout(direct);
  RunEnd end = in.run_named("main");
  RunResult r;
  r.output = in.out().take();
  // A fault is reported with its call trace, but an error value only with its `msg`. An end
  // holding neither stays Success.
  if (auto* f = std::get_if<Fault>(&end.v)) {
    r.status = RunResult::Status::RuntimeFailed;
    r.message = fault_report(*f);
  } else if (auto* e = std::get_if<ErrVal>(&end.v)) {
    r.status = RunResult::Status::RuntimeFailed;
    r.message = e->msg;
  }
  return r;
}

std::string fault_report(const Fault& f) {
  std::string text = f.msg;
  // The reverse walk puts the last trace entry first: a trace [main, f] gives "msg\n  at f\n  at
  // main".
  for (auto it = f.trace.rbegin(); it != f.trace.rend(); ++it)
    text += fmt::format("\n  at {}", *it);
  return text;
}

std::string error_report(const ErrVal& e) {
  std::string text = e.origin.empty() ? e.msg : fmt::format("{}: {}", e.origin, e.msg);
  for (const ErrVal* c = e.cause_val(); c != nullptr; c = c->cause_val()) {
    text += fmt::format("\n  caused by: {}", c->msg);
  }
  return text;
}

int report(const RunResult& r) {
  // Program output goes out before the error line, so it precedes the error line in a terminal
  // showing both streams.
  if (!r.output.empty()) {
    std::fwrite(r.output.data(), 1, r.output.size(), stdout);
    std::fflush(stdout);
  }
  if (r.status == RunResult::Status::Success) return 0;
  fmt::print(stderr, "error: {}\n", r.message);
  return 1;
}

}  // namespace kelda
