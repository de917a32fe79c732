// `kelda test`: collects the test files, runs them one after another through the test
// runner, prints each file's lines once its tests are done, then the summary.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "driver/test_runner.h"
#include "driver/thread.h"
#include "project/manifest.h"
#include "support/text.h"

namespace kelda {
namespace fs = std::filesystem;

namespace {

bool is_test_file(const fs::path& p) {
  fs::path name = p.filename();
  return !name.empty() && name.native().ends_with("_test.kd");
}

// The *_test.kd files under `dir`, at any depth.
void collect_tests(const fs::path& dir, std::vector<fs::path>& out) {
  std::vector<fs::path> all;
  collect_rk(dir, all);
  for (auto& p : all) {
    if (is_test_file(p)) out.push_back(std::move(p));
  }
}

bool is_directory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each line of `text` (split at "\n", a trailing "\r" dropped) as prefix + line + "\n".
void append_lines(std::string& out, std::string_view prefix, std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += prefix;
    out += line;
    out += '\n';
    pos = end + 1;
  }
}

struct Counts {
  uint32_t passed = 0, failed = 0, skipped = 0;
};

// The printed lines of one file's run; false when the command must stop.
bool report_file(std::string& out, const std::string& label, const TestFileRun& run, Counts& counts,
                 std::FILE* err) {
  switch (run.end) {
    case TestFileRun::End::Aborted: fmt::print(err, "error: {}\n", run.text); return false;
    case TestFileRun::End::FileFailed:
      out += fmt::format("FAIL {}\n     {}\n", label, run.text);
      ++counts.failed;
      return true;
    case TestFileRun::End::Ran: break;
  }
  for (const TestOutcome& o : run.outcomes) {
    switch (o.status) {
      case TestOutcome::Status::Pass:
        out += fmt::format("ok   {}  {}\n", label, o.name);
        ++counts.passed;
        break;
      case TestOutcome::Status::Fail:
        out += fmt::format("FAIL {}  {}\n", label, o.name);
        append_lines(out, "     ", o.message);
        append_lines(out, "     | ", o.output);
        ++counts.failed;
        break;
      case TestOutcome::Status::Skip:
        out += fmt::format("skip {}  {}  ({})\n", label, o.name, o.message);
        ++counts.skipped;
        break;
    }
  }
  return true;
}

int run_tests(const std::vector<std::string>& paths, unsigned jobs, std::FILE* out,
              std::FILE* err) {
  std::vector<fs::path> files;
  if (paths.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    auto root = Project::find(ec ? fs::path() : cwd);
    if (!root) {
      fmt::print(err, "error: no paths given and no kelda project found\n");
      return 1;
    }
    collect_tests(*root / "src", files);
  }
  for (const std::string& p : paths) {
    if (is_directory(p)) {
      collect_tests(p, files);
    } else {
      files.emplace_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    fmt::print(err, "no *_test.kd files found\n");
    return 1;
  }

  std::vector<std::string> names;
  names.reserve(files.size());
  for (const fs::path& f : files) names.push_back(f.string());
  Counts counts;
  bool aborted = false;
  std::string text;
  run_test_files(names, jobs, [&](const std::string& path, TestFileRun run) {
    text.clear();
    aborted = !report_file(text, test_label(path), run, counts, err);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return !aborted;
  });
  if (aborted) return 1;
  fmt::print(out, "{} passed, {} failed", counts.passed, counts.failed);
  if (counts.skipped != 0) fmt::print(out, ", {} skipped", counts.skipped);
  fmt::print(out, "\n");
  std::fflush(out);
  return counts.failed > 0 ? 1 : 0;
}

}  // namespace

int test_command(const std::vector<std::string>& paths, unsigned jobs, std::FILE* out,
                 std::FILE* err) {
  // Loading and checking recurse on the depth of the source, so they get the large
  // stack too; the tests run on workers of their own.
  int status = 1;
  ThreadEnd end = run_on_worker("kelda-interp", [&] { status = run_tests(paths, jobs, out, err); });
  switch (end) {
    case ThreadEnd::Returned: return status;
    case ThreadEnd::Panicked: fmt::print(err, "error: internal interpreter panic\n"); return 1;
    case ThreadEnd::SpawnFailed:
      fmt::print(err, "error: cannot spawn interpreter thread\n");
      return 1;
  }
  return 1;
}

}  // namespace kelda
