#include "driver/test_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "check/checker.h"
#include "driver/pipeline.h"
#include "driver/provision.h"
#include "driver/thread.h"
#include "interp/interp.h"
#include "interp/resolve.h"
#include "lang/modules.h"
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

unsigned job_count(unsigned jobs) {
  return jobs != 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
}

// A test file loaded, checked and its tests selected, ready to run; or the text of why
// it fails as a whole. The tests point into the program, which stays where it is.
struct Prepared {
  std::unique_ptr<Program> program;
  Resolution res;
  std::vector<const FnDecl*> tests;
  std::optional<std::string> failure;
};

Prepared prepare(const std::string& path) {
  Prepared p;
  stdlib::install();
  auto program = load(path, std_module_names());
  if (!program) {
    p.failure = program.error().display();
    return p;
  }
  p.program = std::make_unique<Program>(std::move(*program));
  if (auto ready = provision_py(p.program->decls, path, true); !ready) {
    p.failure = std::move(ready.error());
    return p;
  }
  std::vector<Diag> diags = check_with(*p.program, false);
  if (!diags.empty()) {
    std::string text;
    for (const Diag& d : diags) {
      if (!text.empty()) text += '\n';
      text += d.display();
    }
    p.failure = std::move(text);
    return p;
  }
  // Functions of imported files carry their own file's name, so they are never tests.
  std::string label = test_label(path);
  std::string file = loaded_name(path);
  for (const Decl& d : p.program->decls) {
    const auto* f = std::get_if<FnDecl>(&d);
    if (f == nullptr || f->file != file || !is_test_name(f->name.view())) continue;
    if (!has_test_shape(*f)) {
      p.failure =
          fmt::format("{}: {} must have the shape fn {}() (error?)", label, f->name, f->name);
      return p;
    }
    p.tests.push_back(f);
  }
  if (!p.tests.empty()) p.res = resolve(*p.program);
  return p;
}

// Rounds of work items on worker threads kept for the whole command: whichever worker
// is free takes the next item of the round from one atomic counter, and a round ends
// when every item is done. A round of n items wants min(n, limit) workers; the pool
// grows to that when it has fewer, and never shrinks. An exception escaping an item is
// remembered, and the round still ends.
class Pool {
 public:
  explicit Pool(size_t limit) : limit_(limit) {}
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    start_.notify_all();
    groups_.clear();  // each waits for its threads
  }

  // Runs items 0..count-1: Returned, Panicked when an item did, or SpawnFailed when a
  // worker it wanted could not be started (then nothing ran).
  ThreadEnd run(size_t count, const std::function<void(size_t)>& item) {
    if (count == 0) return ThreadEnd::Returned;
    std::unique_lock lock(mu_);
    size_t want = std::min(count, limit_);
    if (n_ < want) {
      // New workers wait for the round after the last one published.
      uint64_t seen = round_;
      auto& g = groups_.emplace_back(
          std::make_unique<Workers>("kelda-test", want - n_, [this, seen] { work(seen); }));
      n_ += g->started();
      if (!g->all_started()) return ThreadEnd::SpawnFailed;
    }
    item_ = &item;
    count_ = count;
    next_ = 0;
    done_ = 0;
    ++round_;
    start_.notify_all();
    finish_.wait(lock, [&] { return done_ == n_; });
    return panicked_ ? ThreadEnd::Panicked : ThreadEnd::Returned;
  }

 private:
  void work(uint64_t seen) {
    while (true) {
      const std::function<void(size_t)>* item;
      size_t count;
      {
        std::unique_lock lock(mu_);
        start_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        item = item_;
        count = count_;
      }
      for (size_t i; (i = next_.fetch_add(1)) < count;) {
        try {
          (*item)(i);
        } catch (...) {
          panicked_ = true;
        }
      }
      std::lock_guard lock(mu_);
      if (++done_ == n_) finish_.notify_one();
    }
  }

  size_t limit_;
  std::mutex mu_;
  std::condition_variable start_, finish_;
  const std::function<void(size_t)>* item_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_ = 0;
  size_t n_ = 0;     // workers running
  size_t done_ = 0;  // workers done with this round
  uint64_t round_ = 0;
  bool stop_ = false;
  std::atomic<bool> panicked_ = false;
  std::vector<std::unique_ptr<Workers>> groups_;
};

TestFileRun aborted(std::string why) {
  return {TestFileRun::End::Aborted, {}, std::move(why)};
}

}  // namespace

std::string test_label(const std::string& path) {
  fs::path p(path);
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return utf8_lossy(path);
  return utf8_lossy(name.native());
}

TestFileRun run_test_file(const std::string& path, unsigned jobs) {
  TestFileRun out;
  run_test_files({path}, jobs, [&](const std::string&, TestFileRun run) {
    out = std::move(run);
    return true;
  });
  return out;
}

void run_test_files(const std::vector<std::string>& paths, unsigned jobs,
                    const std::function<bool(const std::string& path, TestFileRun run)>& report) {
  if (paths.empty()) return;
  size_t workers = job_count(jobs);
  Pool pool(workers);
  Prepared next = prepare(paths[0]);
  Prepared done;  // the file before, to be dropped
  for (size_t i = 0; i < paths.size(); ++i) {
    Prepared current = std::move(next);
    // One round: the file's tests, the loading of the next file and the dropping of the
    // one before. With several workers the chores go first, so that they overlap the
    // tests; with one they go last, and everything happens in order.
    enum class Chore { Load, Drop };
    std::vector<Chore> chores;
    if (i + 1 < paths.size()) chores.push_back(Chore::Load);
    if (done.program) chores.push_back(Chore::Drop);
    size_t tests = current.failure ? 0 : current.tests.size();
    size_t first_test = workers > 1 ? chores.size() : 0;
    struct Slot {
      std::mutex mu;
      std::optional<TestOutcome> outcome;
    };
    std::vector<Slot> slots(tests);
    std::function<void(size_t)> item = [&](size_t k) {
      if (k >= first_test && k < first_test + tests) {
        size_t t = k - first_test;
        TestOutcome o = run_one(*current.program, current.res, *current.tests[t]);
        std::lock_guard lock(slots[t].mu);
        slots[t].outcome = std::move(o);
        return;
      }
      switch (chores[k < first_test ? k : k - tests]) {
        case Chore::Load: next = prepare(paths[i + 1]); break;
        case Chore::Drop: done = Prepared(); break;
      }
    };
    switch (pool.run(tests + chores.size(), item)) {
      case ThreadEnd::Returned: break;
      case ThreadEnd::SpawnFailed: report(paths[i], aborted("spawn test worker")); return;
      case ThreadEnd::Panicked: report(paths[i], aborted("internal interpreter panic")); return;
    }
    TestFileRun run;
    if (current.failure) {
      run = file_failed(std::move(*current.failure));
    } else {
      run.outcomes.reserve(tests);
      for (Slot& s : slots) run.outcomes.push_back(std::move(*s.outcome));
    }
    done = std::move(current);
    if (!report(paths[i], std::move(run))) return;
  }
}

}  // namespace kelda
