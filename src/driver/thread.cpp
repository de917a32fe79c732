#include "driver/thread.h"

#include <pthread.h>

namespace kelda {
namespace {

struct Job {
  const char* name;
  const std::function<void()>* body;
  bool panicked = false;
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
  Job job{name, &body};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ThreadEnd::SpawnFailed;
  pthread_t tid;
  bool ok = pthread_attr_setstacksize(&attr, kWorkerStack) == 0 &&
            pthread_create(&tid, &attr, trampoline, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return ThreadEnd::SpawnFailed;
  pthread_join(tid, nullptr);
  return job.panicked ? ThreadEnd::Panicked : ThreadEnd::Returned;
}

}  // namespace kelda
