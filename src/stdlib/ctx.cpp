// The ctx module: cancellation contexts (background, interrupt, timeout) and the
// interrupt flag behind ctx.interrupt.
#include "stdlib/ctx.h"

#include <fmt/format.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include "stdlib/background.h"
#include "stdlib/table.h"

namespace kelda::stdlib {
namespace {

// The module name that bad_arguments puts in the fault text of this file's members.
constexpr std::string_view kModule = "ctx";

// ---- the interrupt flag ----

std::atomic<bool> g_interrupted{false};
// Stays -1 until install_interrupt makes the eventfd, and for good if eventfd fails. It is an
// atomic because the watcher and the waiting threads load it.
std::atomic<int> g_wake_fd{-1};
// The only link from the handler to the watcher: each SIGINT posts once, and the watcher takes one
// post on each turn of its loop.
sem_t g_sigint_sem;

void on_sigint(int) {
  // sem_post may change errno, and the code the signal interrupted may be about to read errno.
  int saved = errno;
  sem_post(&g_sigint_sem);  // async-signal-safe, unlike anything that takes a lock
  errno = saved;
}

void watch_sigint() {
  while (true) {
    if (sem_wait(&g_sigint_sem) != 0) continue;  // EINTR
    // exchange gives the old value, so only the first SIGINT writes to the eventfd. Later ones
    // find the flag already set and do nothing, and the counter stays at 1, readable for good.
    if (!g_interrupted.exchange(true)) {
      int fd = g_wake_fd.load();
      uint64_t one = 1;
      if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) {
        // An eventfd write of 1 fails only on overflow, which a single write cannot cause.
      }
    }
  }
}

void install_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_wake_fd.store(::eventfd(0, EFD_CLOEXEC));
    // When sem_init fails it returns before the watcher and the handler, so SIGINT keeps its
    // default action. The eventfd may already exist then, and it is never written.
    if (sem_init(&g_sigint_sem, 0, 0) != 0) return;
    start_background("ctrl-c", watch_sigint);
    // The handler goes in last because it posts to the semaphore, which must be initialized first.
    // With SA_RESTART, system calls that the signal interrupts are restarted where the kernel
    // allows it, instead of failing with EINTR.
    struct sigaction sa = {};
    sa.sa_handler = on_sigint;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);  // a failure leaves the flag false for good
  });
}

// ---- Ctx values ----

void drop_ctx(SharedHandle* h) {
  // make_ctx allocates a CtxInner with new, so the handle is cast back to CtxInner before it is
  // deleted.
  delete static_cast<CtxInner*>(h);
}

// as_ctx recognises a context by the address of this object. ctx_table fills in missing.
HandleType g_ctx_type{.name = "ctx", .drop = drop_ctx};

Value make_ctx(bool interrupt, std::optional<int64_t> deadline) {
  auto* c = new CtxInner();
  c->type = &g_ctx_type;
  c->interrupt = interrupt;
  c->deadline = deadline;
  return Value::handle(ValueKind::Handle, c);
}

// Faults for an argument list a member cannot take: a first argument that is not a
// context has its own text.
Ev bad_ctx_args(Interp& in, Symbol m, std::span<Value> a) {
  if (!a.empty() && as_ctx(a[0]) == nullptr) return in.fault("ctx: bad arguments");
  return bad_arguments(in, kModule, m);
}

Ev background(Interp& in, Symbol m, std::span<Value> a) {
  if (!a.empty()) return bad_arguments(in, kModule, m);
  return Ev::val(make_ctx(false, std::nullopt));
}

Ev interrupt(Interp& in, Symbol m, std::span<Value> a) {
  // The derived context keeps the parent's deadline and adds the interrupt flag. The signal
  // machinery is installed on the first such call.
  const CtxInner* parent = a.size() == 1 ? as_ctx(a[0]) : nullptr;
  if (parent == nullptr) return bad_ctx_args(in, m, a);
  install_interrupt();
  return Ev::val(make_ctx(true, parent->deadline));
}

Ev timeout(Interp& in, Symbol m, std::span<Value> a) {
  const CtxInner* parent = a.size() == 2 ? as_ctx(a[0]) : nullptr;
  if (parent == nullptr || !a[1].is(ValueKind::Int)) return bad_ctx_args(in, m, a);
  // A negative duration counts as 0. The deadline is then the current time, so done() is true at
  // once.
  int64_t d = std::max<int64_t>(a[1].as_int(), 0);
  int64_t deadline;
  // A duration so large that now plus duration overflows int64 is a fault, not a saturated
  // deadline.
  if (__builtin_add_overflow(mono_ns(), d, &deadline)) {
    return in.fault("ctx.timeout: duration out of range");
  }
  // A child never outlives its parent: with 1 s left on the parent, a timeout of 5 s keeps the
  // parent's deadline. The interrupt flag is inherited.
  if (parent->deadline && *parent->deadline < deadline) deadline = *parent->deadline;
  return Ev::val(make_ctx(parent->interrupt, deadline));
}

Ev no_method(Interp& in, const Value&, Symbol method, std::span<Value>) {
  return in.fault(fmt::format("Ctx has no method {}", method));
}

Ev err_method(Interp& in, const Value& recv, Symbol method, std::span<Value> a) {
  if (!a.empty()) return no_method(in, recv, method, a);
  return Ev::val(ctx_err(*as_ctx(recv)));
}

Ev done_method(Interp& in, const Value& recv, Symbol method, std::span<Value> a) {
  if (!a.empty()) return no_method(in, recv, method, a);
  return Ev::val(Value::boolean(ctx_end(*as_ctx(recv)) != CtxEnd::Live));
}

}  // namespace

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 3 s and 5 ns give 3000000005.
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // For example, a = INT64_MAX - 1 with b = 5 gives INT64_MAX; a negative b that overflows gives
  // INT64_MIN.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

const CtxInner* as_ctx(const Value& v) {
  if (!v.is(ValueKind::Handle) || v.handle_ptr()->type != &g_ctx_type) return nullptr;
  return static_cast<const CtxInner*>(v.handle_ptr());
}

CtxEnd ctx_end(const CtxInner& c) {
  // The interrupt is checked first, so a context that is both interrupted and past its deadline
  // reports Interrupted.
  if (c.interrupt && g_interrupted.load(std::memory_order_acquire)) return CtxEnd::Interrupted;
  if (c.deadline && mono_ns() >= *c.deadline) return CtxEnd::DeadlineExceeded;
  return CtxEnd::Live;
}

std::string_view ctx_end_text(CtxEnd e) {
  switch (e) {
    case CtxEnd::Live: return "";
    case CtxEnd::Interrupted: return "interrupted";
    case CtxEnd::DeadlineExceeded: return "deadline exceeded";
  }
  // Reached only for a CtxEnd value outside the three named ones.
  return "";
}

Value ctx_err(const CtxInner& c) {
  CtxEnd e = ctx_end(c);
  if (e == CtxEnd::Live) return Value::none();
  return error_value(std::string(ctx_end_text(e)));
}

std::optional<int64_t> ctx_remaining(const CtxInner& c) {
  if (!c.deadline) return std::nullopt;
  return std::max<int64_t>(*c.deadline - mono_ns(), 0);
}

int ctx_wake_fd(const CtxInner& c) {
  return c.interrupt ? g_wake_fd.load() : -1;
}

CtxEnd ctx_poll(const CtxInner& c, std::span<pollfd> fds, std::optional<int64_t> until) {
  std::array<pollfd, 8> all;
  // At most 7 of the caller's descriptors are copied; the eighth slot is kept for the wake-up
  // descriptor.
  size_t n = std::min(fds.size(), all.size() - 1);
  for (size_t i = 0; i < n; ++i) all[i] = {fds[i].fd, fds[i].events, 0};
  int wake = ctx_wake_fd(c);
  if (wake >= 0) all[n++] = {wake, POLLIN, 0};
  std::optional<int64_t> end = until;
  // The wait ends at whichever comes first, `until` or the deadline: until = 10 s and deadline = 4
  // s give 4 s.
  if (c.deadline && (!end || *c.deadline < *end)) end = c.deadline;
  // Without the wake-up descriptor an interrupt is only seen by looking again.
  if (c.interrupt && wake < 0) {
    // 50000000 ns is 50 ms, so ppoll returns within 50 ms and the final ctx_end sees a flag set in
    // the meantime.
    int64_t soon = mono_ns() + 50000000;
    if (!end || soon < *end) end = soon;
  }
  while (true) {
    CtxEnd e = ctx_end(c);
    if (e != CtxEnd::Live) return e;
    timespec ts, *tsp = nullptr;
    if (end) {
      // An end already passed gives a zero time-out, so ppoll checks readiness without blocking.
      int64_t left = std::max<int64_t>(*end - mono_ns(), 0);
      ts = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      tsp = &ts;
    }
    int r = ::ppoll(all.data(), n, tsp, nullptr);
    // After EINTR the loop checks the context again and works out the time left afresh. Any other
    // error goes on to the final check with the revents copied back.
    if (r < 0 && errno == EINTR) continue;
    for (size_t i = 0; i < fds.size() && i < n; ++i) fds[i].revents = all[i].revents;
    // A deadline that passes during ppoll gives DeadlineExceeded even though ppoll only timed out.
    return ctx_end(c);
  }
}

ModuleTable ctx_table() {
  Type ctx = named("Ctx");
  // A method that Ctx does not have reaches no_method through this hook.
  g_ctx_type.missing = no_method;
  return {
      kModule,
      {
          func("background", {}, {ctx}, background),
          func("interrupt", {ctx}, {ctx}, interrupt),
          func("timeout", {ctx, ty_int()}, {ctx}, timeout),
      },
      {},
      {{"Ctx",
        "ctx.background()",
        &g_ctx_type,
        {method("err", {}, {err_opt()}, err_method),
         method("done", {}, {ty_bool()}, done_method)}}},
  };
}

}  // namespace kelda::stdlib
