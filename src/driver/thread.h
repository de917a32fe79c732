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

}  // namespace kelda
