/*
 * Runs one body on a group of pthreads that share a single heap-allocated Job holding the thread
 * name, the body and a panicked flag. The trampoline runs the body and sets the flag when an
 * exception escapes it, so one thread's exception does not end the others. wait joins each started
 * thread only once, guarded by joined_, before it reports how the group ended.
 */
#include "driver/thread.h"

#include <atomic>

namespace kelda {

struct Workers::Job {
  const char* name;
  std::function<void()> body;
  std::atomic<bool> panicked = false;
};

namespace {

void* trampoline(void* arg) {
  auto* job = static_cast<Workers::Job*>(arg);
  pthread_setname_np(pthread_self(), job->name);
  try {
    job->body();
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

Workers::Workers(const char* name, size_t n, std::function<void()> body)
    : job_(std::make_unique<Job>(name, std::move(body))) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    spawn_failed_ = true;
    return;
  }
  // Starting stops at the first failure, but threads already created stay in started_ and are
  // still joined by wait or the destructor.
  spawn_failed_ = pthread_attr_setstacksize(&attr, kWorkerStack) != 0;
  started_.reserve(n);
  for (size_t i = 0; !spawn_failed_ && i < n; ++i) {
    pthread_t tid;
    spawn_failed_ = pthread_create(&tid, &attr, trampoline, job_.get()) != 0;
    if (!spawn_failed_) started_.push_back(tid);
  }
  pthread_attr_destroy(&attr);
}

Workers::~Workers() {
  wait();
}

ThreadEnd Workers::wait() {
  if (!joined_) {
    for (pthread_t tid : started_) pthread_join(tid, nullptr);
    joined_ = true;
  }
  if (spawn_failed_) return ThreadEnd::SpawnFailed;
  return job_->panicked ? ThreadEnd::Panicked : ThreadEnd::Returned;
}

ThreadEnd run_on_worker(const char* name, const std::function<void()>& body) {
  return Workers(name, 1, body).wait();
}

}  // namespace kelda
