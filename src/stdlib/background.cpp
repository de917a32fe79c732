#include "stdlib/background.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <semaphore>
#include <utility>

namespace kelda::stdlib {
namespace {

constexpr size_t kStack = 256 * 1024;

struct Job {
  const char* name;
  std::function<void()> body;
  std::binary_semaphore* named;  // released once the thread carries its name
};

void* trampoline(void* arg) {
  std::unique_ptr<Job> job(static_cast<Job*>(arg));
  pthread_setname_np(pthread_self(), job->name);
  job->named->release();
  job->body();
  return nullptr;
}

}  // namespace

void start_background(const char* name, std::function<void()> body) {
  // The caller returns once the thread is named, so whoever looks at the process's
  // threads right after sees it by its name.
  std::binary_semaphore named(0);
  auto job = std::make_unique<Job>(Job{name, std::move(body), &named});
  sigset_t all, old;
  sigfillset(&all);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The new thread inherits the mask in force while it is created.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t tid;
  int err = pthread_create(&tid, &attr, trampoline, job.get());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "internal: cannot start thread %s: %s\n", name, std::strerror(err));
    std::abort();
  }
  job.release();  // the thread owns it now
  named.acquire();
}

}  // namespace kelda::stdlib
