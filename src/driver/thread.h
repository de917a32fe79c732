// Worker threads with the large stack the recursive stages need. std::thread cannot
// set a stack size, so these are pthreads.
#pragma once

#include <cstddef>
#include <functional>

namespace kelda {

inline constexpr size_t kWorkerStack = 134217728;  // 128 MiB

enum class ThreadEnd { Returned, Panicked, SpawnFailed };

// Runs `body` on a new thread named `name` with a 128 MiB stack and waits for it.
// An exception escaping `body` is reported as Panicked.
ThreadEnd run_on_worker(const char* name, const std::function<void()>& body);

// Runs `body` on `n` such threads at once and waits for all of them. When one cannot
// be started, those already running are still waited for and the result is
// SpawnFailed; otherwise an exception escaping any of them makes it Panicked.
ThreadEnd run_on_workers(const char* name, size_t n, const std::function<void()>& body);

}  // namespace kelda
