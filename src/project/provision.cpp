#include "project/provision.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "project/files.h"
#include "support/env.h"
#include "support/text.h"

extern char** environ;

namespace kelda {
namespace fs = std::filesystem;
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.fd = fds[0];
    write.fd = fds[1];
    return true;
  }
};

// Writing to a child that stopped reading must fail with EPIPE, not end this process:
// SIGPIPE is blocked on this thread for the duration, and one raised by a write is
// taken off the thread before the old mask comes back.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~NoSigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_;
};

struct Collected {
  std::string out, err;
  int write_error = 0;  // errno of a failed write to the child's standard input
  int read_error = 0;
};

// Feeds `input` to the child and reads both of its outputs to their ends, all at once,
// so that a child writing much before it reads cannot stall either side.
Collected exchange(Fd& in, Fd& out, Fd& err, std::string_view input) {
  Collected c;
  size_t sent = 0;
  if (in.fd >= 0) ::fcntl(in.fd, F_SETFL, O_NONBLOCK);
  if (in.fd >= 0 && input.empty()) in.reset();
  while (in.fd >= 0 || out.fd >= 0 || err.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in.fd >= 0) fds[n++] = {in.fd, POLLOUT, 0};
    if (out.fd >= 0) fds[n++] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) fds[n++] = {err.fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      c.read_error = errno;
      return c;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.fd) {
        ssize_t w = ::write(in.fd, input.data() + sent, input.size() - sent);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w < 0) {
          c.write_error = errno;
          in.reset();
          continue;
        }
        sent += static_cast<size_t>(w);
        if (sent == input.size()) in.reset();
        continue;
      }
      Fd& src = fds[i].fd == out.fd ? out : err;
      std::string& dst = fds[i].fd == out.fd ? c.out : c.err;
      char buf[16384];
      ssize_t r = ::read(src.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) c.read_error = errno;
      if (r <= 0) {
        src.reset();
        continue;
      }
      dst.append(buf, static_cast<size_t>(r));
    }
  }
  return c;
}

fs::path lock_path(const Project& p) {
  return p.root / "kelda.lock";
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The lock's first line, without one trailing carriage return; none for an empty file.
std::optional<std::string_view> lock_stamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The exclusive lock of one project's provisioning, released when dropped. When the
// lock file cannot be made (no .kelda directory can exist there), the work goes on
// without it and fails, if at all, with its own message.
class ProvisionLock {
 public:
  explicit ProvisionLock(const Project& p) {
    fs::path dir = p.root / ".kelda";
    ::mkdir(dir.c_str(), 0777);
    fd_.fd = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_.fd < 0) return;
    while (::flock(fd_.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  Fd fd_;  // closing it releases the lock
};

Done create_env(const Project& p, const std::string& tool) {
  auto made = uv(p.root, tool, {"venv", ".kelda/venv", "--python", p.python}, std::nullopt);
  if (!made) return std::unexpected(made.error());
  return {};
}

// ensure_env without taking the lock; the caller holds it.
Done sync_env(const Project& p, const std::string& tool) {
  fs::path lock = lock_path(p);
  auto text = read_file(lock);
  bool stale = text ? lock_stamp(*text) != manifest_stamp(p) : !p.py_deps.empty();
  if (stale) {
    if (Done d = compile_lock(p, tool); !d) return d;
  }
  fs::path env = venv(p);
  if (p.py_deps.empty() && !present(lock)) {
    if (present(env)) return {};
    return create_env(p, tool);
  }
  if (stale || !text) text = read_file(lock);
  if (!text) return std::unexpected(std::string("kelda.lock missing; run: kelda py add <pkg>"));
  std::string wanted = fmt::format("{}:{}", p.python, cheap_hash(*text));
  fs::path marker = p.root / ".kelda" / "synced";
  if (present(env)) {
    // Only a directory can be the environment; anything else in its place is replaced.
    if (is_dir(env)) {
      auto synced = read_file(marker);
      if (synced && *synced == wanted) return {};
    }
    std::error_code ec;
    fs::remove_all(env, ec);
    if (ec) return std::unexpected(fmt::format("rebuild venv: {}", os_error_text(ec.value())));
  }
  if (Done d = create_env(p, tool); !d) return d;
  std::string python = (env / "bin" / "python").string();
  auto synced = uv(p.root, tool, {"pip", "sync", "--python", python, "kelda.lock"}, std::nullopt);
  if (!synced) return std::unexpected(synced.error());
  std::error_code ec;
  fs::create_directories(p.root / ".kelda", ec);
  if (auto w = replace_file(marker, wanted); !w) {
    return std::unexpected(fmt::format("write sync marker: {}", os_error_text(w.error())));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> uv(const fs::path& root, const std::string& tool,
                                           const std::vector<std::string>& args,
                                           std::optional<std::string_view> input) {
  Pipe in, out, err;
  if (!out.open() || !err.open() || (input && !in.open())) {
    return std::unexpected(fmt::format("uv: {} (is uv installed?)", os_error_text(errno)));
  }
  posix_spawn_file_actions_t acts;
  posix_spawn_file_actions_init(&acts);
  if (input) {
    posix_spawn_file_actions_adddup2(&acts, in.read.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&acts, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&acts, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&acts, err.write.fd, 2);
  posix_spawn_file_actions_addchdir_np(&acts, root.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc;
  {
    EnvLock env;  // the spawn reads the environment table
    rc = ::posix_spawnp(&pid, tool.c_str(), &acts, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&acts);
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (rc != 0) return std::unexpected(fmt::format("uv: {} (is uv installed?)", os_error_text(rc)));

  Collected c;
  {
    NoSigpipe guard;
    c = exchange(in.write, out.read, err.read, input.value_or(""));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(fmt::format("uv: {}", os_error_text(errno)));
  }
  if (c.read_error != 0) return std::unexpected(fmt::format("uv: {}", os_error_text(c.read_error)));
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) return std::unexpected(fmt::format("uv {} failed:\n{}", args.at(0), utf8_lossy(c.err)));
  // A child that succeeded without taking all its input was still given less than the
  // requirements: that is a failure of its standard input.
  if (c.write_error != 0) {
    return std::unexpected(fmt::format("uv stdin: {}", os_error_text(c.write_error)));
  }
  return utf8_lossy(c.out);
}

Done compile_lock(const Project& p, const std::string& tool) {
  if (p.py_deps.empty()) {
    ::unlink(lock_path(p).c_str());
    return {};
  }
  auto resolved =
      uv(p.root, tool, {"pip", "compile", "--python-version", p.python, "--no-header", "-"},
         requirement_lines(p));
  if (!resolved) return std::unexpected(resolved.error());
  std::string text = fmt::format("{}\n{}", manifest_stamp(p), *resolved);
  if (auto w = replace_file(lock_path(p), text); !w) {
    return std::unexpected(fmt::format("write lock: {}", os_error_text(w.error())));
  }
  return {};
}

Done ensure_env(const Project& p, const std::string& tool) {
  ProvisionLock held(p);
  return sync_env(p, tool);
}

Done py_add(Project& p, const std::string& package, const std::optional<std::string>& module,
            const std::string& tool) {
  // A manifest that is a link stays one when it is put back.
  fs::path manifest = p.root / "kelda.toml";
  std::error_code ec;
  if (fs::is_symlink(manifest, ec)) {
    fs::path target = fs::canonical(manifest, ec);
    if (!ec) manifest = std::move(target);
  }
  auto before = read_file(manifest);
  PyDep& dep = p.py_deps.try_emplace(package, PyDep::any()).first->second;
  if (module) dep.module = *module;
  if (Done saved = p.save(); !saved) return saved;
  ProvisionLock held(p);
  if (Done locked = compile_lock(p, tool); !locked) {
    // A package that does not resolve must not stay declared: every later run would
    // fail on it until the manifest is mended by hand.
    if (before) (void)replace_file(manifest, *before);
    return locked;
  }
  return sync_env(p, tool);
}

}  // namespace kelda
