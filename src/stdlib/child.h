// Child processes for the proc module: spawning an argument vector without a shell,
// exit tests that wake the moment a child ends (a pidfd, where the kernel has them),
// stopping with a grace period, and reaping children nobody waits for any more.
//
// Signals go to the child's own process only, and never after it was reaped, so a pid
// the system gave to another process is never signalled. Owns the reaper of abandoned
// children: one thread, started by the first such child, and its list behind one lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelda::stdlib {

struct Launch {
  std::vector<std::string> argv;                         // not empty
  std::vector<std::pair<std::string, std::string>> env;  // over the inherited environment
  std::string dir;                                       // empty: the current one
  enum class In : uint8_t { Null, Pipe, Inherit } in = In::Null;
  bool capture = true;  // standard output and error through pipes; else inherited
};

// How a child ended: its exit status, or the signal that killed it.
struct Exit {
  int64_t code = 0;  // the exit status; -1 when killed or when the wait failed
  int signal = 0;    // non-zero when killed by a signal
};
// "exit status {}" or "terminated by signal {}"; none for a clean exit.
std::optional<std::string> exit_error(const Exit& e);

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept;
  // A child still running is handed to the reaper; the pipe ends are closed.
  ~Child();

  // Starts the program; the failure is an errno value (a program that is not found or
  // not executable, a working directory that does not exist, a NUL in a text).
  static std::expected<Child, int> spawn(const Launch& l);

  pid_t pid() const { return pid_; }
  // The parent's pipe ends, -1 where there is none; the caller may take and close them.
  int& in() { return in_; }
  int& out() { return out_; }
  int& err() { return err_; }
  // Readable once the child has exited; -1 where the kernel has no pidfd (then poll).
  int exit_fd() const { return pidfd_; }

  // The exit once the child has ended (reaping it), without blocking; none while it
  // runs; the errno when asking fails.
  std::expected<std::optional<Exit>, int> try_wait();
  // Waits until the child ends or the monotonic clock reaches `until`.
  std::optional<Exit> wait_until(int64_t until);
  // Sends SIGTERM, waits up to `grace_ns`, then SIGKILL and waits for good.
  Exit stop(int64_t grace_ns);

 private:
  void close_pipes();
  bool signal(int sig);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<Exit> exit_;  // set once reaped; the pid may belong to another process then
};

}  // namespace kelda::stdlib
