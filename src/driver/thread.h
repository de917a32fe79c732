// Worker threads with the large stack the recursive stages need. std::thread cannot
// set a stack size, so these are pthreads.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace kelda {

inline constexpr size_t kWorkerStack = 134217728;  // 128 MiB

enum class ThreadEnd { Returned, Panicked, SpawnFailed };

// Threads named `name` with 128 MiB stacks, all running `body`, started together and
// waited for together (at the latest when the group ends). One that cannot be started
// leaves the others running; an exception escaping `body` ends only its own thread.
class Workers {
 public:
  Workers(const char* name, size_t n, std::function<void()> body);
  ~Workers();  // waits
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Whether every thread could be started.
  bool all_started() const { return !spawn_failed_; }
  size_t started() const { return started_.size(); }
  // Waits for every thread: SpawnFailed when one could not be started, else Panicked
  // when an exception escaped one, else Returned.
  ThreadEnd wait();

  struct Job;  // what the threads share; in thread.cpp

 private:
  std::unique_ptr<Job> job_;
  std::vector<pthread_t> started_;
  bool spawn_failed_ = false;
  bool joined_ = false;
};

// Runs `body` on one such thread and waits for it.
ThreadEnd run_on_worker(const char* name, const std::function<void()>& body);

}  // namespace kelda
