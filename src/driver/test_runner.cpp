#include "driver/test_runner.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "check/checker.h"
#include "driver/pipeline.h"
#include "driver/thread.h"
#include "interp/interp.h"
#include "interp/resolve.h"
#include "stdlib/install.h"
#include "support/text.h"
#include "syntax/loader.h"

namespace kelda {
namespace fs = std::filesystem;

namespace {

bool is_test_name(std::string_view name) {
  return name.size() >= 4 && name.starts_with("Test");
}

// fn Name() (error?): no parameters and one result written as the option of `error`.
bool has_test_shape(const FnDecl& f) {
  if (!f.params.empty() || f.results.size() != 1) return false;
  const auto* opt = std::get_if<OptionType>(&f.results[0].v);
  if (opt == nullptr) return false;
  const auto* name = std::get_if<TypeName>(&opt->inner->v);
  return name != nullptr && name->name == "error";
}

// The name the loader gave the file's declarations: that of the file the path resolves
// to, which differs from the path's own when the path is a symbolic link.
std::string loaded_name(const std::string& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  return utf8_lossy((ec ? fs::path(path) : canon).filename().native());
}

TestOutcome run_one(const Program& program, const Resolution& res, const FnDecl& fn) {
  TestOutcome o;
  o.name = fn.name.str();
  Interp in(program, res);
  {
    RunEnd end = in.run_named(o.name);
    if (auto* f = std::get_if<Fault>(&end.v)) {
      o.status = TestOutcome::Status::Fail;
      o.message = fault_report(*f);
    } else if (auto* e = std::get_if<ErrVal>(&end.v)) {
      bool skip = e->pytype == "test.skip";
      o.status = skip ? TestOutcome::Status::Skip : TestOutcome::Status::Fail;
      o.message = skip ? e->msg : error_report(*e);
    }
  }
  o.output = in.out().take();
  return o;
}

TestFileRun file_failed(std::string text) {
  return {TestFileRun::End::FileFailed, {}, std::move(text)};
}

}  // namespace

std::string test_label(const std::string& path) {
  fs::path p(path);
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return utf8_lossy(path);
  return utf8_lossy(name.native());
}

TestFileRun run_test_file(const std::string& path, unsigned jobs) {
  stdlib::install();
  auto program = load(path);
  if (!program) return file_failed(program.error().display());
  std::vector<Diag> diags = check_with(*program, false);
  if (!diags.empty()) {
    std::string text;
    for (const Diag& d : diags) {
      if (!text.empty()) text += '\n';
      text += d.display();
    }
    return file_failed(std::move(text));
  }

  // Functions of imported files carry their own file's name, so they are never tests.
  std::string label = test_label(path);
  std::string file = loaded_name(path);
  std::vector<const FnDecl*> tests;
  for (const Decl& d : program->decls) {
    const auto* f = std::get_if<FnDecl>(&d);
    if (f == nullptr || f->file != file || !is_test_name(f->name.view())) continue;
    if (!has_test_shape(*f)) {
      return file_failed(
          fmt::format("{}: {} must have the shape fn {}() (error?)", label, f->name, f->name));
    }
    tests.push_back(f);
  }
  if (tests.empty()) return {};

  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  size_t workers = std::min<size_t>(jobs, tests.size());
  Resolution res = resolve(*program);
  struct Slot {
    std::mutex mu;
    std::optional<TestOutcome> outcome;
  };
  std::vector<Slot> slots(tests.size());
  std::atomic<size_t> next{0};
  ThreadEnd end = run_on_workers("kelda-test", workers, [&] {
    for (size_t i; (i = next.fetch_add(1)) < tests.size();) {
      TestOutcome o = run_one(*program, res, *tests[i]);
      std::lock_guard lock(slots[i].mu);
      slots[i].outcome = std::move(o);
    }
  });
  switch (end) {
    case ThreadEnd::Returned: break;
    case ThreadEnd::SpawnFailed: return {TestFileRun::End::Aborted, {}, "spawn test worker"};
    case ThreadEnd::Panicked:
      return {TestFileRun::End::Aborted, {}, "internal interpreter panic"};
  }
  TestFileRun run;
  run.outcomes.reserve(slots.size());
  for (Slot& s : slots) run.outcomes.push_back(std::move(*s.outcome));
  return run;
}

}  // namespace kelda
