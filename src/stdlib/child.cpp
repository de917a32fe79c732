#include "stdlib/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "stdlib/background.h"
#include "stdlib/ctx.h"
#include "support/env.h"

extern char** environ;

namespace kelda::stdlib {
namespace {

// The C library may lack wrappers for these (they came in glibc 2.36); the calls are
// the kernel's.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int send_pidfd_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The program file for argv[0]: itself when it holds a slash, else the first
// executable file of that name in a PATH directory (an empty entry is the current
// one). Not found is ENOENT, or EACCES when a file of that name exists but cannot be run.
std::expected<std::string, int> find_program(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return std::unexpected(ENOENT);
  int err = ENOENT;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return file;
      err = EACCES;
    }
    start = end + 1;
  }
  return std::unexpected(err);
}

// The child's environment when the launch adds variables: the inherited one with each
// added pair replacing an entry of its name or joining at the end.
std::vector<std::string> child_env(const Launch& l) {
  std::vector<std::string> env = env_snapshot();
  for (const auto& [name, value] : l.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

std::string path_of(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    if (e.starts_with("PATH=")) return e.substr(5);
  }
  return "/bin:/usr/bin";  // the C library's default
}

// ---- the reaper of abandoned children ----

struct Reaper {
  std::mutex mu;
  std::vector<std::pair<pid_t, int>> children;  // pid and pidfd (-1: none)
  int wake = -1;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

void run_reaper() {
  Reaper& r = reaper();
  std::vector<pollfd> fds;
  while (true) {
    fds.assign(1, {r.wake, POLLIN, 0});
    bool blind = false;  // a child without a pidfd: look again now and then
    {
      std::lock_guard lock(r.mu);
      for (const auto& [pid, fd] : r.children) {
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        blind = blind || fd < 0;
      }
    }
    ::poll(fds.data(), fds.size(), blind ? 100 : -1);
    uint64_t n;
    if (fds[0].revents != 0 && ::read(r.wake, &n, sizeof n) < 0) {
      // Only EAGAIN, when another wake-up came first.
    }
    std::lock_guard lock(r.mu);
    std::erase_if(r.children, [](std::pair<pid_t, int>& c) {
      siginfo_t info = {};
      int rc = ::waitid(P_PID, static_cast<id_t>(c.first), &info, WEXITED | WNOHANG);
      if (rc == 0 && info.si_pid == 0) return false;  // still running
      close_fd(c.second);
      return true;
    });
  }
}

void reap_later(pid_t pid, int pidfd) {
  Reaper& r = reaper();
  static std::once_flag once;
  std::call_once(once, [&] {
    r.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    start_background("proc-reaper", run_reaper);
  });
  {
    std::lock_guard lock(r.mu);
    r.children.emplace_back(pid, pidfd);
  }
  uint64_t one = 1;
  if (::write(r.wake, &one, sizeof one) < 0) {
    // The counter is far from full; nothing to do.
  }
}

Exit exit_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {info.si_status, 0};
  return {-1, info.si_status};
}

}  // namespace

std::optional<std::string> exit_error(const Exit& e) {
  if (e.signal != 0) return fmt::format("terminated by signal {}", e.signal);
  if (e.code != 0) return fmt::format("exit status {}", e.code);
  return std::nullopt;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this == &o) return *this;
  this->~Child();
  pid_ = std::exchange(o.pid_, -1);
  pidfd_ = std::exchange(o.pidfd_, -1);
  in_ = std::exchange(o.in_, -1);
  out_ = std::exchange(o.out_, -1);
  err_ = std::exchange(o.err_, -1);
  exit_ = std::exchange(o.exit_, std::nullopt);
  return *this;
}

Child::~Child() {
  close_pipes();
  if (pid_ > 0 && !exit_) {
    auto done = try_wait();
    if (done && !*done) {
      reap_later(pid_, std::exchange(pidfd_, -1));
      return;
    }
  }
  close_fd(pidfd_);
}

void Child::close_pipes() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

std::expected<Child, int> Child::spawn(const Launch& l) {
  if (l.argv.empty()) return std::unexpected(EINVAL);
  for (const std::string& a : l.argv) {
    if (has_nul(a)) return std::unexpected(EINVAL);
  }
  for (const auto& [name, value] : l.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return std::unexpected(EINVAL);
    }
  }
  if (has_nul(l.dir)) return std::unexpected(EINVAL);

  std::vector<std::string> env;
  if (!l.env.empty()) env = child_env(l);
  auto program = find_program(
      l.argv[0], l.env.empty() ? env_get("PATH").value_or("/bin:/usr/bin") : path_of(env));
  if (!program) return std::unexpected(program.error());

  Child c;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto fail = [&](int err) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return std::unexpected(err);
  };
  if (l.in == Launch::In::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno);
  if (l.capture && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    return fail(errno);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  switch (l.in) {
    case Launch::In::Null:
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Launch::In::Pipe: posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0); break;
    case Launch::In::Inherit: break;
  }
  if (l.capture) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  }
  if (!l.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, l.dir.c_str());

  // The child starts with no signal blocked and with the signals a runtime may have
  // set to be ignored (Python ignores SIGPIPE) back at their defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const std::string& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc;
  if (l.env.empty()) {
    EnvLock lock;  // the child reads `environ` while this thread waits for its exec
    rc = ::posix_spawn(&c.pid_, program->c_str(), &fa, &attr, argv.data(), environ);
  } else {
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    rc = ::posix_spawn(&c.pid_, program->c_str(), &fa, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    c.pid_ = -1;
    return fail(rc);
  }
  for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
  c.in_ = in_pipe[1];
  c.out_ = out_pipe[0];
  c.err_ = err_pipe[0];
  c.pidfd_ = open_pidfd(c.pid_);  // the child is not reaped yet, so the pid is still its
  return c;
}

std::expected<std::optional<Exit>, int> Child::try_wait() {
  if (exit_) return exit_;
  siginfo_t info = {};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0) {
    return std::unexpected(errno);
  }
  if (info.si_pid == 0) return std::optional<Exit>();
  exit_ = exit_of(info);
  return exit_;
}

std::optional<Exit> Child::wait_until(int64_t until) {
  while (true) {
    auto done = try_wait();
    if (!done) return Exit{-1, 0};
    if (*done) return *done;
    int64_t left = until - mono_ns();
    if (left <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p = {pidfd_, POLLIN, 0};
      timespec ts = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      ::ppoll(&p, 1, &ts, nullptr);
    } else {
      timespec ts = {0, std::min<long>(left, 20000000)};
      ::nanosleep(&ts, nullptr);
    }
  }
}

bool Child::signal(int sig) {
  if (exit_) return false;
  if (pidfd_ >= 0) return send_pidfd_signal(pidfd_, sig) == 0;
  return ::kill(pid_, sig) == 0;
}

Exit Child::stop(int64_t grace_ns) {
  if (auto done = try_wait(); done && *done) return **done;
  signal(SIGTERM);
  if (auto e = wait_until(add_saturating(mono_ns(), std::max<int64_t>(grace_ns, 0)))) return *e;
  signal(SIGKILL);
  siginfo_t info = {};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  exit_ = rc == 0 ? exit_of(info) : Exit{-1, 0};
  return *exit_;
}

}  // namespace kelda::stdlib
