// Cancellation contexts as the library's blocking members see them (time.sleep, proc,
// http): the state behind a Ctx value, whether it has ended, and a wait that returns as
// soon as it ends.
//
// Owns the process-wide interrupt flag, made by the first ctx.interrupt together with
// SIGINT's handler, the "ctrl-c" watcher thread and a wake-up descriptor, behind one
// once-only initializer. Only the watcher writes the flag (an atomic, set once, never
// reset) and the descriptor (an eventfd that stays readable from then on); everyone
// else only reads them, so they need no lock. Until the first ctx.interrupt, SIGINT
// keeps its default action.
#pragma once

#include <poll.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "interp/value.h"

namespace kelda::stdlib {

// Immutable once made; deriving a context makes a new one.
struct CtxInner : SharedHandle {
  bool interrupt = false;           // ends when the process-wide interrupt flag is set
  std::optional<int64_t> deadline;  // ends when the monotonic clock reaches it (ns)
};

enum class CtxEnd : uint8_t { Live, Interrupted, DeadlineExceeded };

// The monotonic clock in nanoseconds.
int64_t mono_ns();
// a + b, held at the ends of the int range.
int64_t add_saturating(int64_t a, int64_t b);

// The context a value holds; null for any other value.
const CtxInner* as_ctx(const Value& v);
// Interrupt first, then the deadline.
CtxEnd ctx_end(const CtxInner& c);
// "interrupted", "deadline exceeded", or empty while live.
std::string_view ctx_end_text(CtxEnd e);
// The context's error value, or none while it is live.
Value ctx_err(const CtxInner& c);
// Time left until the deadline (0 once passed); none without a deadline.
std::optional<int64_t> ctx_remaining(const CtxInner& c);
// A descriptor that becomes readable when the context's interrupt arrives (it stays
// readable: never read from it); -1 for a context without the interrupt flag. For
// waits built on another poller (curl's, say) with ctx_remaining as the time-out.
int ctx_wake_fd(const CtxInner& c);

// Waits until one of `fds` is ready (at most 7), the context ends, or the monotonic
// clock reaches `until` (none: no limit of its own). Gives how the context stands on
// return; when it is Live, the revents of `fds` tell a ready descriptor from a time-out.
CtxEnd ctx_poll(const CtxInner& c, std::span<pollfd> fds, std::optional<int64_t> until);

}  // namespace kelda::stdlib
