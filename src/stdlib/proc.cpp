// The proc module: programs run to completion with their output captured (run, exec),
// run on the toolchain's own terminal (attach), or started and read line by line
// (start and the Proc methods), every blocking call under a context.
//
// run, exec and attach wait on the calling thread: one poll over the child's pipes,
// its exit descriptor and the context, so a child's exit is seen the moment it
// happens. A started child has one reader thread for both of its output streams and,
// when it is given input, a feeder thread; they share the ProcInner with the Proc value
// through its atomic count. ProcInner's locks: `child_mu` for the child (reaping and
// signalling) and `stream_mu` for the line queue, never held together; the exit code is
// an atomic written once.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <limits>
#include <mutex>

#include "stdlib/background.h"
#include "stdlib/child.h"
#include "stdlib/ctx.h"
#include "stdlib/table.h"
#include "support/text.h"

namespace kelda::stdlib {
namespace {

constexpr std::string_view kModule = "proc";
constexpr int64_t kGrace = 2000000000;    // before SIGKILL, when a context ends a child
constexpr int64_t kBlindPoll = 20000000;  // exit tests without a pidfd
constexpr size_t kChunk = 65536;

// ---- values ----

Value pair(Value v, Value err) {
  return Value::tuple({std::move(v), std::move(err)});
}

Value failure(Value zero, std::string msg) {
  return pair(std::move(zero), error_value(std::move(msg)));
}

std::string start_failure(const std::string& program, int err) {
  return fmt::format("proc: {}: {}", program, os_error_text(err));
}

std::optional<Value> result_struct(Interp& in, int64_t status, std::string_view out,
                                   std::string_view err) {
  auto text = [](std::string_view s) {
    return utf8_valid(s) ? Value::str(s) : Value::str(utf8_lossy(s));
  };
  return in.make_struct("Result", {Value::integer(status), text(out), text(err)});
}

Ev no_result_struct(Interp& in) {
  return in.fault("internal: struct Result is not registered");
}

// ---- Cmd ----

struct Spec {
  Launch launch;
  std::string stdin_text;
  std::string log;
};

const Value* field_of(const Value& v, std::string_view name) {
  return v.struct_obj().find(Symbol(name));
}

std::expected<Spec, std::string> spec_from(const Value& cmd) {
  if (!cmd.is(ValueKind::Struct)) return std::unexpected("proc: expected a Cmd");
  Spec s;
  const Value* argv = field_of(cmd, "argv");
  bool argv_ok = argv != nullptr && argv->is(ValueKind::List);
  for (size_t i = 0; argv_ok && i < argv->items().size(); ++i) {
    const Value& a = argv->items()[i];
    if (!a.is(ValueKind::Str)) argv_ok = false;
    if (argv_ok) s.launch.argv.emplace_back(a.str_view());
  }
  if (!argv_ok) return std::unexpected("proc: Cmd.argv must be []str");
  const Value* env = field_of(cmd, "env");
  bool env_ok = env != nullptr && env->is(ValueKind::Map);
  if (env_ok) {
    env->map_table().each([&](const MapKey& k, const Value& v) {
      if (!k.v.is(ValueKind::Str) || !v.is(ValueKind::Str)) {
        env_ok = false;
        return;
      }
      s.launch.env.emplace_back(k.v.str_view(), v.str_view());
    });
  }
  if (!env_ok) return std::unexpected("proc: Cmd.env must be map[str]str");
  for (auto [name, out] : {std::pair{"dir", &s.launch.dir}, std::pair{"stdin", &s.stdin_text},
                           std::pair{"log", &s.log}}) {
    const Value* f = field_of(cmd, name);
    if (f == nullptr || !f->is(ValueKind::Str)) {
      return std::unexpected(fmt::format("proc: Cmd.{} must be str", name));
    }
    *out = f->str_view();
  }
  return s;
}

std::vector<std::string> strs_of(const Value& list) {
  std::vector<std::string> out;
  for (const Value& v : list.items()) {
    if (v.is(ValueKind::Str)) out.emplace_back(v.str_view());
  }
  return out;
}

// ---- run and exec ----

// Blocks SIGPIPE on this thread while it writes to a child's input, so a child that
// exits without reading gives EPIPE instead of ending the toolchain; a SIGPIPE that
// came meanwhile is taken off before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      timespec zero = {0, 0};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

// Reads what `fd` has into `to`; closes it (setting -1) at end of stream or on a
// read error, which ends the reading silently.
void read_some(int& fd, std::string& to) {
  size_t before = to.size();
  to.resize(before + kChunk);
  ssize_t n = ::read(fd, to.data() + before, kChunk);
  to.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) return;
  ::close(fd);
  fd = -1;
}

// The shared run of `run` and `exec`: the child's output captured, its input fed,
// stopped when the context ends.
Ev run_captured(Interp& in, const CtxInner& c, Spec spec) {
  auto zero = result_struct(in, 0, "", "");
  if (!zero) return no_result_struct(in);
  if (ctx_end(c) != CtxEnd::Live) return Ev::val(pair(std::move(*zero), ctx_err(c)));
  if (spec.launch.argv.empty()) return Ev::val(failure(std::move(*zero), "proc: empty argv"));
  spec.launch.in = spec.stdin_text.empty() ? Launch::In::Null : Launch::In::Pipe;
  spec.launch.capture = true;
  auto child = Child::spawn(spec.launch);
  if (!child) {
    return Ev::val(failure(std::move(*zero), start_failure(spec.launch.argv[0], child.error())));
  }
  std::optional<SigpipeBlock> sigpipe;
  if (child->in() >= 0) {
    sigpipe.emplace();
    ::fcntl(child->in(), F_SETFL, O_NONBLOCK);  // a full pipe must not stop the reading
  }
  std::string out, err;
  size_t written = 0;
  std::optional<Exit> exit;
  std::optional<std::string> error;  // ends the run with status -1
  bool exit_ready = true;            // worth asking whether the child has exited
  while (true) {
    if (!exit && exit_ready) {
      auto r = child->try_wait();
      if (!r) {
        error = fmt::format("proc: wait: {}", os_error_text(r.error()));
        break;
      }
      exit = *r;
    }
    if (exit && child->out() < 0 && child->err() < 0) break;
    if (CtxEnd e = ctx_end(c); e != CtxEnd::Live) {
      // A child still running is stopped; output still held open by its own children
      // after it exited is not waited for.
      if (!exit) child->stop(kGrace);
      error = std::string(ctx_end_text(e));
      pollfd left[2] = {{child->out(), POLLIN, 0}, {child->err(), POLLIN, 0}};
      while ((left[0].fd >= 0 || left[1].fd >= 0) && ::poll(left, 2, 0) > 0) {
        if (left[0].revents != 0) read_some(child->out(), out);
        if (left[1].revents != 0) read_some(child->err(), err);
        left[0].fd = child->out();
        left[1].fd = child->err();
      }
      break;
    }
    pollfd fds[4] = {{child->out(), POLLIN, 0},
                     {child->err(), POLLIN, 0},
                     {child->in(), POLLOUT, 0},
                     {exit ? -1 : child->exit_fd(), POLLIN, 0}};
    std::optional<int64_t> until;
    if (!exit && child->exit_fd() < 0) until = mono_ns() + kBlindPoll;
    ctx_poll(c, fds, until);
    if (fds[0].revents != 0) read_some(child->out(), out);
    if (fds[1].revents != 0) read_some(child->err(), err);
    if (fds[2].revents != 0) {
      ssize_t n =
          ::write(child->in(), spec.stdin_text.data() + written, spec.stdin_text.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      bool again = n < 0 && (errno == EAGAIN || errno == EINTR);
      if (written == spec.stdin_text.size() || (n < 0 && !again)) {
        ::close(child->in());  // the child sees the end of its input
        child->in() = -1;
      }
    }
    exit_ready = child->exit_fd() < 0 || fds[3].revents != 0;
  }
  int64_t status = error ? -1 : exit->code;
  auto result = result_struct(in, status, out, err);
  if (!result) return no_result_struct(in);
  if (error) return Ev::val(failure(std::move(*result), std::move(*error)));
  auto text = exit_error(*exit);
  return Ev::val(pair(std::move(*result), text ? error_value(*text) : Value::none()));
}

Ev run(Interp& in, Symbol m, std::span<Value> a) {
  const CtxInner* c = a.size() == 2 ? as_ctx(a[0]) : nullptr;
  if (c == nullptr || !a[1].is(ValueKind::List)) return bad_arguments(in, kModule, m);
  Spec spec;
  spec.launch.argv = strs_of(a[1]);
  return run_captured(in, *c, std::move(spec));
}

Ev exec(Interp& in, Symbol m, std::span<Value> a) {
  const CtxInner* c = a.size() == 2 ? as_ctx(a[0]) : nullptr;
  if (c == nullptr) return bad_arguments(in, kModule, m);
  auto spec = spec_from(a[1]);
  if (!spec) {
    auto zero = result_struct(in, 0, "", "");
    if (!zero) return no_result_struct(in);
    return Ev::val(failure(std::move(*zero), std::move(spec.error())));
  }
  return run_captured(in, *c, std::move(*spec));
}

Ev attach(Interp& in, Symbol m, std::span<Value> a) {
  const CtxInner* c = a.size() == 2 ? as_ctx(a[0]) : nullptr;
  if (c == nullptr || !a[1].is(ValueKind::List)) return bad_arguments(in, kModule, m);
  Value zero = Value::integer(0);
  if (ctx_end(*c) != CtxEnd::Live) return Ev::val(pair(zero, ctx_err(*c)));
  Launch l;
  l.argv = strs_of(a[1]);
  if (l.argv.empty()) return Ev::val(failure(zero, "proc: empty argv"));
  l.in = Launch::In::Inherit;
  l.capture = false;
  auto child = Child::spawn(l);
  if (!child) return Ev::val(failure(zero, start_failure(l.argv[0], child.error())));
  while (true) {
    auto r = child->try_wait();
    if (!r) {
      return Ev::val(
          failure(Value::integer(-1), fmt::format("proc: wait: {}", os_error_text(r.error()))));
    }
    if (*r) {
      auto text = exit_error(**r);
      return Ev::val(pair(Value::integer((*r)->code), text ? error_value(*text) : Value::none()));
    }
    if (ctx_end(*c) != CtxEnd::Live) {
      child->stop(kGrace);
      return Ev::val(pair(Value::integer(-1), ctx_err(*c)));
    }
    pollfd fd = {child->exit_fd(), POLLIN, 0};
    std::optional<int64_t> until;
    if (fd.fd < 0) until = mono_ns() + kBlindPoll;
    ctx_poll(*c, std::span(&fd, 1), until);
  }
}

// ---- started children ----

constexpr int64_t kUnknown = std::numeric_limits<int64_t>::min();

struct ProcInner : SharedHandle {
  pid_t pid = -1;
  int exit_fd = -1;  // the child's pidfd, owned by `child`; fixed once started
  std::atomic<int64_t> exit_code{kUnknown};

  std::mutex child_mu;
  Child child;

  std::mutex stream_mu;
  std::string queue;   // lines not read yet, each ended by a line feed
  size_t head = 0;     // where the next line starts
  std::string routed;  // the log file the lines go to; empty when they are queued
  int open = 2;        // streams still read
  bool waiting = false;
  int wake = -1;  // eventfd: written when lines come or a stream ends while `waiting`

  ~ProcInner() {
    if (wake >= 0) ::close(wake);
  }
};

void drop_proc(SharedHandle* h) {
  delete static_cast<ProcInner*>(h);
}

HandleType g_proc_type{.name = "proc", .drop = drop_proc};

ProcInner& proc_of(const Value& v) {
  return *static_cast<ProcInner*>(v.handle_ptr());
}

// Lines handed over under the queue's lock (or appended to the log file).
void deliver(ProcInner& p, std::string_view lines) {
  if (lines.empty()) return;
  if (!p.routed.empty()) {
    int fd = ::open(p.routed.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    while (!lines.empty()) {
      ssize_t n = ::write(fd, lines.data(), lines.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    return;
  }
  std::lock_guard lock(p.stream_mu);
  if (p.head == p.queue.size()) {
    p.queue.clear();
    p.head = 0;
  } else if (p.head > (1 << 20) && p.head > p.queue.size() / 2) {
    p.queue.erase(0, p.head);
    p.head = 0;
  }
  p.queue.append(lines);
  if (p.waiting) {
    uint64_t one = 1;
    if (::write(p.wake, &one, sizeof one) < 0) {
      // The counter cannot overflow from these; nothing to do.
    }
  }
}

void stream_ended(ProcInner& p) {
  std::lock_guard lock(p.stream_mu);
  --p.open;
  uint64_t one = 1;
  if (p.waiting && ::write(p.wake, &one, sizeof one) < 0) {
    // As above.
  }
}

// One output stream of a started child: the bytes of a line not complete yet.
struct Stream {
  int fd;
  std::string partial;
  std::string lines;  // complete lines of the last read, line feeds kept
};

// Moves the complete lines of `s.partial` to `s.lines`, a carriage return before each
// line feed removed. False at a line that is not UTF-8: the stream ends there.
bool split_lines(Stream& s) {
  size_t last = s.partial.rfind('\n');
  if (last == std::string::npos) return true;
  std::string_view block(s.partial.data(), last + 1);
  bool ok = true;
  if (utf8_valid(block) && block.find('\r') == std::string_view::npos) {
    s.lines.append(block);
  } else {
    size_t pos = 0;
    while (pos < block.size()) {
      size_t nl = block.find('\n', pos);
      std::string_view line = block.substr(pos, nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!utf8_valid(line)) {
        ok = false;
        break;
      }
      s.lines.append(line);
      s.lines.push_back('\n');
      pos = nl + 1;
    }
  }
  s.partial.erase(0, last + 1);
  return ok;
}

// The reader thread of a started child: both streams, lines in arrival order. Holds a
// reference to `p`, given back at the end.
void read_output(ProcInner* p, int out, int err) {
  Stream streams[2] = {{out, {}, {}}, {err, {}, {}}};
  auto end = [&](Stream& s) {
    ::close(s.fd);
    s.fd = -1;
    stream_ended(*p);
  };
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    pollfd fds[2] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    for (int i = 0; i < 2; ++i) {
      Stream& s = streams[i];
      if (fds[i].revents == 0 || s.fd < 0) continue;
      size_t before = s.partial.size();
      s.partial.resize(before + kChunk);
      ssize_t n = ::read(s.fd, s.partial.data() + before, kChunk);
      s.partial.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // The last line may lack its line feed.
        if (!s.partial.empty() && utf8_valid(s.partial)) deliver(*p, s.partial + "\n");
        end(s);
        continue;
      }
      bool ok = split_lines(s);
      deliver(*p, s.lines);
      s.lines.clear();
      if (!ok) end(s);
    }
  }
  release_handle(p);
}

Ev start(Interp& in, Symbol m, std::span<Value> a) {
  if (a.size() != 1) return bad_arguments(in, kModule, m);
  Value zero = Value::integer(0);  // a placeholder, not a Proc: the error comes first
  auto spec = spec_from(a[0]);
  if (!spec) return Ev::val(failure(zero, std::move(spec.error())));
  if (spec->launch.argv.empty()) return Ev::val(failure(zero, "proc: empty argv"));
  spec->launch.in = spec->stdin_text.empty() ? Launch::In::Null : Launch::In::Pipe;
  spec->launch.capture = true;
  auto child = Child::spawn(spec->launch);
  if (!child) return Ev::val(failure(zero, start_failure(spec->launch.argv[0], child.error())));

  auto* p = new ProcInner();
  p->type = &g_proc_type;
  p->pid = child->pid();
  p->exit_fd = child->exit_fd();
  p->routed = spec->log;
  p->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int out = std::exchange(child->out(), -1), err = std::exchange(child->err(), -1);
  int input = std::exchange(child->in(), -1);
  p->child = std::move(*child);
  Value proc = Value::handle(ValueKind::Handle, p);
  if (input >= 0) {
    start_background("proc-stdin", [input, text = std::move(spec->stdin_text)] {
      // Every signal is blocked here, so a child that stops reading gives EPIPE.
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::write(input, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(input);
    });
  }
  p->rc.fetch_add(1, std::memory_order_relaxed);  // the reader's reference
  start_background("proc-read", [p, out, err] { read_output(p, out, err); });
  return Ev::val(pair(std::move(proc), Value::none()));
}

// The exit code once the child has ended, asking without blocking.
std::optional<int64_t> cached_or_try_wait(ProcInner& p) {
  int64_t code = p.exit_code.load(std::memory_order_acquire);
  if (code != kUnknown) return code;
  std::lock_guard lock(p.child_mu);
  auto r = p.child.try_wait();
  if (!r || !*r) return std::nullopt;
  p.exit_code.store((*r)->code, std::memory_order_release);
  return (*r)->code;
}

Ev no_method(Interp& in, const Value&, Symbol method, std::span<Value>) {
  return in.fault(fmt::format("Proc has no method {} with those arguments", method));
}

Ev pid_method(Interp& in, const Value& recv, Symbol method, std::span<Value> a) {
  if (!a.empty()) return no_method(in, recv, method, a);
  return Ev::val(Value::integer(proc_of(recv).pid));
}

Ev running_method(Interp& in, const Value& recv, Symbol method, std::span<Value> a) {
  if (!a.empty()) return no_method(in, recv, method, a);
  return Ev::val(Value::boolean(!cached_or_try_wait(proc_of(recv))));
}

Ev wait_method(Interp& in, const Value& recv, Symbol method, std::span<Value> a) {
  const CtxInner* c = a.size() == 1 ? as_ctx(a[0]) : nullptr;
  if (c == nullptr) return no_method(in, recv, method, a);
  ProcInner& p = proc_of(recv);
  while (true) {
    if (auto code = cached_or_try_wait(p))
      return Ev::val(pair(Value::integer(*code), Value::none()));
    if (ctx_end(*c) != CtxEnd::Live) return Ev::val(pair(Value::integer(0), ctx_err(*c)));
    pollfd fd = {p.exit_fd, POLLIN, 0};
    std::optional<int64_t> until;
    if (fd.fd < 0) until = mono_ns() + kBlindPoll;
    ctx_poll(*c, std::span(&fd, 1), until);
  }
}

Ev readline_method(Interp& in, const Value& recv, Symbol method, std::span<Value> a) {
  const CtxInner* c = a.size() == 1 ? as_ctx(a[0]) : nullptr;
  if (c == nullptr) return no_method(in, recv, method, a);
  ProcInner& p = proc_of(recv);
  Value empty = Value::str("");
  while (true) {
    {
      std::lock_guard lock(p.stream_mu);
      if (!p.routed.empty()) {
        return Ev::val(failure(empty, fmt::format("stream is routed to {}", p.routed)));
      }
      if (p.head < p.queue.size()) {
        size_t nl = p.queue.find('\n', p.head);
        Value line = Value::str(std::string_view(p.queue).substr(p.head, nl - p.head));
        p.head = nl + 1;
        return Ev::val(pair(std::move(line), Value::none()));
      }
      if (p.open == 0) return Ev::val(failure(empty, "eof"));
      p.waiting = ctx_end(*c) == CtxEnd::Live;
    }
    if (p.waiting) {
      pollfd fd = {p.wake, POLLIN, 0};
      ctx_poll(*c, std::span(&fd, 1), std::nullopt);
      uint64_t n;
      if (::read(p.wake, &n, sizeof n) < 0) {
        // EAGAIN: the wake-up was the context's, not the reader's.
      }
      std::lock_guard lock(p.stream_mu);
      p.waiting = false;
    }
    if (ctx_end(*c) != CtxEnd::Live) return Ev::val(pair(empty, ctx_err(*c)));
  }
}

Ev stop_method(Interp& in, const Value& recv, Symbol method, std::span<Value> a) {
  if (a.size() != 1 || !a[0].is(ValueKind::Int)) return no_method(in, recv, method, a);
  ProcInner& p = proc_of(recv);
  if (p.exit_code.load(std::memory_order_acquire) != kUnknown) return Ev::val(Value::none());
  std::lock_guard lock(p.child_mu);
  Exit e = p.child.stop(std::max<int64_t>(a[0].as_int(), 0));
  p.exit_code.store(e.code, std::memory_order_release);
  return Ev::val(Value::none());
}

}  // namespace

ModuleTable proc_table() {
  Type i = ty_int(), s = ty_str(), eo = err_opt(), strs = ty_list(ty_str());
  Type ctx = named("Ctx"), result = named("Result");
  auto str = [] { return type_name("str"); };
  auto int_ = [] { return type_name("int"); };
  g_proc_type.missing = no_method;
  return {
      kModule,
      {
          func("run", {ctx, strs}, {result, eo}, run),
          func("exec", {ctx, named("Cmd")}, {result, eo}, exec),
          func("start", {named("Cmd")}, {named("Proc"), eo}, start),
          func("attach", {ctx, strs}, {i, eo}, attach),
      },
      {
          {Symbol("Cmd"),
           {field("argv", list_of(str())), field("dir", str()), field("env", map_of(str(), str())),
            field("stdin", str()), field("log", str())}},
          {Symbol("Result"),
           {field("status", int_()), field("stdout", str()), field("stderr", str())}},
      },
      {{"Proc",
        "proc.start()",
        &g_proc_type,
        {
            method("pid", {}, {i}, pid_method),
            method("running", {}, {ty_bool()}, running_method),
            method("stop", {i}, {eo}, stop_method),
            method("wait", {ctx}, {i, eo}, wait_method),
            method("readline", {ctx}, {s, eo}, readline_method),
        }}},
  };
}

}  // namespace kelda::stdlib
