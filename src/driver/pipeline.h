// The compile pipeline: from an entry file to a finished run. Every stage runs on the
// "kelda-interp" worker thread; the outcome is one RunResult that the command layer
// prints with `report`.
#pragma once

#include <string>
#include <vector>

#include "interp/interp.h"
#include "interp/value.h"
#include "syntax/ast.h"

namespace kelda {

struct RunResult {
  enum class Status { Success, CompileFailed, RuntimeFailed };
  Status status = Status::Success;
  std::string message;  // the error text for the two failures
  std::string output;   // captured program output; empty when printed directly

  static RunResult compile_failed(std::string msg) {
    return {Status::CompileFailed, std::move(msg), {}};
  }
};

// The whole run of `entry` on the worker thread.
RunResult run_with(const std::string& entry, std::vector<std::string> args, bool direct);
// Loading and checking only, on the worker thread.
RunResult check_source(const std::string& entry);
// The body that runs on the worker thread.
RunResult compile_and(const std::string& entry, bool run, std::vector<std::string> args,
                      bool direct);
RunResult check_then_run(const Program& program, bool run, std::vector<std::string> args,
                         bool direct);
// An error's text for reports: "{origin}: {msg}" (or the msg alone), then one
// "\n  caused by: {}" line per wrapped cause, nearest first.
std::string error_report(const ErrVal& e);
// A fault's text for reports: its message, then one "\n  at {}" line per call, innermost
// first.
std::string fault_report(const Fault& f);
// Prints the outcome (output to stdout, "error: {}" to stderr); returns the exit status.
int report(const RunResult& r);

}  // namespace kelda
