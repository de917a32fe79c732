// The test runner for one test file: loads and checks it like a program without a
// `main`, selects its `Test...` functions and runs them on parallel workers, each test in
// a fresh interpreter of its own over the one shared, read-only program and resolution.
// Output a test prints is captured by its interpreter, so tests never interleave; the
// outcomes come back in declaration order. Printing them is the command's business.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelda {

struct TestOutcome {
  enum class Status : uint8_t { Pass = 0, Fail = 1, Skip = 2 };
  std::string name;
  Status status = Status::Pass;
  std::string message;  // the failure text or the skip reason; empty for a pass
  std::string output;   // what the test printed
};

// How one file ended: its tests ran (outcomes in declaration order, none when it has no
// tests), the file failed as a whole (load, check or a misshapen test; `text` says why),
// or the whole command must stop (a worker could not start or panicked; `text` is the
// internal message).
struct TestFileRun {
  enum class End : uint8_t { Ran, FileFailed, Aborted };
  End end = End::Ran;
  std::vector<TestOutcome> outcomes;
  std::string text;
};

// Runs the tests of the file at `path` on up to `jobs` workers (0: one per hardware
// thread). Tests are the file's own functions named "Test..." (four bytes at least),
// each of the shape fn TestName() (error?).
TestFileRun run_test_file(const std::string& path, unsigned jobs);

// Runs the files one after another, as run_test_file does, and hands each file's run to
// `report` in the order given, stopping after an aborted run or when `report` returns
// false. One set of up to `jobs` workers serves the whole command. With more than one,
// the next file is loaded and checked while the tests of the current one run, so that a
// project of small files keeps the workers busy; the tests of one file still start only
// after those of the file before have ended. With one, everything runs in order.
void run_test_files(const std::vector<std::string>& paths, unsigned jobs,
                    const std::function<bool(const std::string& path, TestFileRun run)>& report);

// The name a file's results are printed under: its file name, or the whole path when
// it has none.
std::string test_label(const std::string& path);

}  // namespace kelda
