#include "driver/thread.h"

#include <pthread.h>

#include <atomic>
#include <vector>

namespace kelda {
namespace {

struct Job {
  const char* name;
  const std::function<void()>* body;
  std::atomic<bool> panicked = false;
};

void* trampoline(void* arg) {
  auto* job = static_cast<Job*>(arg);
  pthread_setname_np(pthread_self(), job->name);
  try {
    (*job->body)();
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

ThreadEnd run_on_worker(const char* name, const std::function<void()>& body) {
  return run_on_workers(name, 1, body);
}

ThreadEnd run_on_workers(const char* name, size_t n, const std::function<void()>& body) {
  Job job{name, &body};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ThreadEnd::SpawnFailed;
  bool spawned = pthread_attr_setstacksize(&attr, kWorkerStack) == 0;
  std::vector<pthread_t> started;
  started.reserve(n);
  for (size_t i = 0; spawned && i < n; ++i) {
    pthread_t tid;
    spawned = pthread_create(&tid, &attr, trampoline, &job) == 0;
    if (spawned) started.push_back(tid);
  }
  pthread_attr_destroy(&attr);
  for (pthread_t tid : started) pthread_join(tid, nullptr);
  if (!spawned) return ThreadEnd::SpawnFailed;
  return job.panicked ? ThreadEnd::Panicked : ThreadEnd::Returned;
}

}  // namespace kelda
