// The gpu module: cooperative leases on a host's GPU cards, shared with every process
// that follows the lumbra lease convention: an advisory whole-file lock on the card's
// lock file in the state directory, and a JSON holder record per holding process.
//
// Each run holds its leases in its own table (the interpreter's module state), which
// closes their lock files when the run ends. Several runs of one process (tests run in
// parallel) share the process's holder record of a card: the process-wide count of its
// holders, behind one lock, decides when the record goes. Environment changes go
// through the toolchain's environment lock (support/env.h).
//
// Preemption signals a process only when the kernel's lock table shows it holding
// this card's lock file and it runs as the same user; the signal goes through a pidfd
// taken before those checks, so a pid reused meanwhile is never hit.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "stdlib/ctx.h"
#include "stdlib/dirs.h"
#include "stdlib/holder.h"
#include "stdlib/table.h"
#include "support/env.h"
#include "support/fd.h"
#include "support/text.h"

namespace kelda::stdlib {
namespace {

constexpr std::string_view kModule = "gpu";
constexpr size_t kMaxRecord = 65536;  // a record is one short line; more is not read

enum class Mode : uint8_t { Exclusive, Shared, Try };

// ---- the process's holder records ----

struct Records {
  std::mutex mu;
  std::map<std::string, int> holders;  // record path -> runs of this process holding it
};

Records& records() {
  static Records r;
  return r;
}

// One lease of a run.
struct Lease {
  int fd = -1;  // the open lock file, which holds the lock
  std::string record;
};

void release(Lease& l) {
  {
    Records& r = records();
    std::lock_guard lock(r.mu);
    auto it = r.holders.find(l.record);
    if (it != r.holders.end() && --it->second == 0) {
      r.holders.erase(it);
      ::unlink(l.record.c_str());  // a failure is ignored
    }
  }
  ::close(l.fd);
}

// The leases of one run, by card id; released when the run's interpreter goes.
struct Held {
  std::map<std::string, Lease, std::less<>> cards;
  ~Held() {
    for (auto& [card, lease] : cards) release(lease);
  }
};

size_t held_slot() {
  static const size_t slot = module_state_slot();
  return slot;
}

Held& held(Interp& in) {
  std::shared_ptr<void>& s = in.module_state(held_slot());
  if (!s) s = std::make_shared<Held>();
  return *static_cast<Held*>(s.get());
}

// ---- files and names ----

std::string state_dir() {
  if (auto dir = env_get("LUMBRA_DIR"); dir && !dir->empty()) return *dir;
  return env_get("HOME").value_or("/tmp") + "/.lumbra";
}

std::string hostname() {
  char buf[257] = {};
  if (::gethostname(buf, 256) != 0) return "unknown";
  return utf8_lossy(std::string_view(buf));  // up to the first NUL
}

std::string started_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec < 0 ? 0 : ts.tv_sec;
  tm t;
  gmtime_r(&secs, &t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::optional<std::string> read_file(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = read_all(fd, limit);
  ::close(fd);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The toolchain's command line, arguments joined with single spaces.
std::string command_line() {
  std::string raw = read_file("/proc/self/cmdline", 1 << 20).value_or("");
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return utf8_lossy(raw);
}

void write_holder(const std::string& dir, const std::string& record, const std::string& label,
                  bool preemptible) {
  if (make_dirs(dir) != 0) return;
  std::string text =
      holder_record({label, hostname(), started_now(), command_line(), getpid(), preemptible});
  // Written aside and renamed over, so a reader never sees half a record.
  std::string tmp = record + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), record.c_str()) != 0) ::unlink(tmp.c_str());
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Site-wide settings from the env file; variables already set win.
void inject_env() {
  std::string path = env_get("LUMBRA_ENV_FILE").value_or("/etc/lumbra/env");
  auto text = read_file(path, 1 << 20);
  if (!text || !utf8_valid(*text)) return;
  std::vector<std::pair<std::string, std::string>> vars;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  env_set_defaults(vars);
}

// ---- preemption ----

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// A process found holding the card, opened for signalling.
struct Target {
  pid_t pid;
  int pidfd;  // -1 where the kernel has none

  bool signal(int sig) const {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#endif
    return ::kill(pid, sig) == 0;
  }
};

bool same_user(pid_t pid) {
  auto status = read_file(fmt::format("/proc/{}/status", pid), kMaxRecord);
  if (!status) return false;
  size_t at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  unsigned long real = 0;
  if (std::sscanf(status->c_str() + at + 5, "%lu", &real) != 1) return false;
  return real == ::getuid();
}

bool try_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A record found in the card's holders directory, its process opened for signalling.
struct Candidate {
  std::string path;
  Holder holder;
  Target target;
};

// The records of other live processes of this host; records of processes that are
// gone are deleted. A record of another host names a pid this host cannot judge, so it
// is left alone. The pidfds are taken before the lock table is read, so what the table
// says about a pid holds for the process the pidfd names.
std::vector<Candidate> read_candidates(const std::string& holders, const std::string& me) {
  std::vector<Candidate> out;
  DIR* d = ::opendir(holders.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".json")) continue;
    std::string path = holders + "/" + std::string(name);
    auto text = read_file(path, kMaxRecord);
    if (!text) continue;
    auto h = read_holder(*text);
    // Pid 0 and negative pids name process groups; larger ones are no process.
    if (!h || h->host != me || h->pid <= 0 || h->pid > INT_MAX || h->pid == ::getpid()) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(h->pid);
    int pidfd = -1;
    bool gone = ::kill(pid, 0) != 0 && errno != EPERM;
    if (!gone) {
      pidfd = open_pidfd(pid);
      gone = pidfd < 0 && errno == ESRCH;
    }
    if (gone) {
      ::unlink(path.c_str());
      continue;
    }
    out.push_back({std::move(path), std::move(*h), {pid, pidfd}});
  }
  ::closedir(d);
  return out;
}

// Signals the preemptible holders of the card on this host and waits for the lock,
// three rounds at most; true when the lock was taken. Records of processes that are
// gone, or that are alive but hold no lock on the card, are deleted.
bool preempt_for_exclusive(int fd, const std::string& holders) {
  std::string me = hostname();
  struct stat lock_st;
  if (::fstat(fd, &lock_st) != 0) return false;
  auto holding = [&](std::string_view table, pid_t pid) {
    return holds_flock(table, pid, lock_st.st_dev, lock_st.st_ino);
  };
  for (int pass = 0; pass < 3; ++pass) {
    if (try_exclusive(fd)) return true;
    // The table is read after the records, which their holders write only once they
    // hold the lock: a holder whose record was read shows in it.
    std::vector<Candidate> found = read_candidates(holders, me);
    std::string table = read_file("/proc/locks", 64 << 20).value_or("");
    std::vector<Target> signalled;
    for (const Candidate& c : found) {
      if (!holding(table, c.target.pid)) {
        ::unlink(c.path.c_str());  // a reused pid or a forged record
      } else if (c.holder.preemptible && same_user(c.target.pid) && c.target.signal(SIGTERM)) {
        signalled.push_back(c.target);
        continue;
      }
      if (c.target.pidfd >= 0) ::close(c.target.pidfd);
    }
    if (signalled.empty()) return false;
    bool taken = false;
    for (int64_t until = mono_ns() + 10 * 1000000000LL; !taken;) {
      taken = try_exclusive(fd);
      if (taken || mono_ns() >= until) break;
      timespec step = {0, 50000000};
      ::nanosleep(&step, nullptr);
    }
    if (!taken) {
      std::string now = read_file("/proc/locks", 64 << 20).value_or("");
      for (const Target& t : signalled) {
        if (t.signal(0) && holding(now, t.pid)) t.signal(SIGKILL);
      }
    }
    for (const Target& t : signalled) {
      if (t.pidfd >= 0) ::close(t.pidfd);
    }
    if (taken) return true;
    timespec pause = {0, 100000000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

// ---- members ----

std::string bad_card(std::string_view card) {
  return fmt::format("gpu: bad card id {}", quote_str(card));
}

bool card_ok(std::string_view card) {
  return !card.empty() && card.find('/') == std::string_view::npos &&
         card.find('\0') == std::string_view::npos;
}

// Takes the lease; the failure message, or "" when `Try` found the card busy.
std::optional<std::string> acquire(Held& h, std::string_view card, const std::string& label,
                                   Mode mode) {
  std::string id(card);
  std::string dir = state_dir();
  if (int err = make_dirs(dir); err != 0)
    return fmt::format("gpu: {}: {}", dir, os_error_text(err));
  std::string lock_path = dir + "/" + id + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fmt::format("gpu: {}: {}", lock_path, os_error_text(errno));
  std::string holders = dir + "/" + id + ".holders";
  bool locked = mode == Mode::Exclusive && preempt_for_exclusive(fd, holders);
  if (!locked) {
    int op = mode == Mode::Shared ? LOCK_SH : mode == Mode::Exclusive ? LOCK_EX : LOCK_EX | LOCK_NB;
    int rc;
    do {
      rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK && mode == Mode::Try) return "";
      return fmt::format("gpu: lock {}: {}", id, os_error_text(err));
    }
  }
  std::string record = fmt::format("{}/{}.json", holders, ::getpid());
  {
    Records& r = records();
    std::lock_guard lock(r.mu);
    ++r.holders[record];
    write_holder(holders, record, label, mode == Mode::Shared);
  }
  inject_env();
  h.cards.emplace(std::move(id), Lease{fd, std::move(record)});
  return std::nullopt;
}

bool two_strs(std::span<Value> a) {
  return a.size() == 2 && a[0].is(ValueKind::Str) && a[1].is(ValueKind::Str);
}

template <Mode kMode>
Ev take(Interp& in, Symbol m, std::span<Value> a) {
  if (!two_strs(a)) return bad_arguments(in, kModule, m);
  std::string_view card = a[0].str_view();
  if (!card_ok(card)) return Ev::val(error_value(bad_card(card)));
  Held& h = held(in);
  if (h.cards.contains(card)) {
    return Ev::val(error_value(fmt::format("gpu: already holding {}; unlock first", card)));
  }
  auto failed = acquire(h, card, std::string(a[1].str_view()), kMode);
  return Ev::val(failed ? error_value(std::move(*failed)) : Value::none());
}

Ev trylock(Interp& in, Symbol m, std::span<Value> a) {
  if (!two_strs(a)) return bad_arguments(in, kModule, m);
  std::string_view card = a[0].str_view();
  auto answer = [](bool taken, Value err) {
    return Ev::val(Value::tuple({Value::boolean(taken), std::move(err)}));
  };
  if (!card_ok(card)) return answer(false, error_value(bad_card(card)));
  Held& h = held(in);
  if (h.cards.contains(card)) return answer(false, Value::none());
  auto failed = acquire(h, card, std::string(a[1].str_view()), Mode::Try);
  if (!failed) return answer(true, Value::none());
  if (failed->empty()) return answer(false, Value::none());  // busy
  return answer(false, error_value(std::move(*failed)));
}

Ev unlock(Interp& in, Symbol m, std::span<Value> a) {
  if (a.size() != 1 || !a[0].is(ValueKind::Str)) return bad_arguments(in, kModule, m);
  Held& h = held(in);
  auto it = h.cards.find(a[0].str_view());
  if (it == h.cards.end()) {
    return Ev::val(error_value(fmt::format("gpu: not holding {}", a[0].str_view())));
  }
  release(it->second);
  h.cards.erase(it);
  return Ev::val(Value::none());
}

}  // namespace

ModuleTable gpu_table() {
  Type s = ty_str(), eo = err_opt();
  return {
      kModule,
      {
          func("lock", {s, s}, {eo}, take<Mode::Exclusive>),
          func("shared", {s, s}, {eo}, take<Mode::Shared>),
          func("trylock", {s, s}, {ty_bool(), eo}, trylock),
          func("unlock", {s}, {eo}, unlock),
      },
      {},
      {},
  };
}

}  // namespace kelda::stdlib
