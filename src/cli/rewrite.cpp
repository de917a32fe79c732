#include "cli/rewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "driver/thread.h"
#include "project/manifest.h"
#include "support/text.h"
#include "syntax/source.h"

namespace fs = std::filesystem;

namespace kelda {
namespace {

// Writes `text` to a new file beside the file `path` finally names (through any links),
// with that file's permission bits and, where allowed, its owner, then renames it over
// that file. A failure removes the new file and leaves the old one as it was.
std::optional<std::string> write_in_place(const std::string& path, std::string_view text) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return os_error_text(errno);
  std::string target(real);
  std::free(real);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return os_error_text(errno);
  // Renaming needs only the directory's permission; the file's own must allow the write.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return os_error_text(errno);
  size_t slash = target.rfind('/');
  std::string temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".kelda-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return os_error_text(errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error_text(err);
  };
  // The owner is kept where that is allowed (root, or a file of our own); otherwise the
  // new file is ours.
  bool owner_kept = ::fchown(fd, st.st_uid, st.st_gid) == 0;
  (void)owner_kept;
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? fail(errno) : std::string("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return os_error_text(err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return os_error_text(err);
  }
  return std::nullopt;
}

// What transforming one file came to; the main thread acts on it in path order.
struct Outcome {
  enum class Kind : uint8_t { Unreadable, NotParsed, Same, Changed };
  Kind kind = Kind::Same;
  std::string text;  // the reason, the diagnostic, or the new text
};

Outcome transform_file(const std::string& path, Transform transform) {
  auto text = read_source(path);
  if (!text) return {Outcome::Kind::Unreadable, std::move(text.error())};
  auto out = transform(*text);
  if (!out) return {Outcome::Kind::NotParsed, out.error().display()};
  if (*out == *text) return {Outcome::Kind::Same, {}};
  return {Outcome::Kind::Changed, std::move(*out)};
}

// Transforms the files on worker threads, taking the next index from a shared counter,
// and hands each outcome to `use` on the calling thread in the files' order.
class Pool {
 public:
  Pool(const std::vector<std::string>& files, Transform transform)
      : files_(files), transform_(transform), slots_(files.size()) {}

  template <typename Use>
  void run(Use use) {
    size_t workers =
        std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, files_.size()});
    std::vector<pthread_t> threads;
    for (size_t w = 1; w < workers; ++w) {  // the calling thread works too, below
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, kWorkerStack);
      pthread_t t;
      auto body = [](void* self) -> void* {
        static_cast<Pool*>(self)->work(false);
        return nullptr;
      };
      if (pthread_create(&t, &attr, body, this) == 0) threads.push_back(t);
      pthread_attr_destroy(&attr);
    }
    for (size_t i = 0; i < files_.size(); ++i) {
      std::unique_lock lock(mu_);
      while (!slots_[i]) {
        lock.unlock();
        bool took = work(true);
        lock.lock();
        // Nothing left to take: a worker has this file in hand.
        if (!took) done_.wait(lock, [&] { return slots_[i].has_value(); });
      }
      Outcome o = std::move(*slots_[i]);
      slots_[i].reset();
      lock.unlock();
      use(files_[i], o);
    }
    for (pthread_t t : threads) pthread_join(t, nullptr);
  }

 private:
  const std::vector<std::string>& files_;
  Transform transform_;
  std::vector<std::optional<Outcome>> slots_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable done_;

  // Transforms files until none is left (or, for `one`, one file); false when there was
  // nothing to take.
  bool work(bool one) {
    bool took = false;
    for (size_t i = next_++; i < files_.size(); i = next_++) {
      Outcome o;
      try {
        o = transform_file(files_[i], transform_);
      } catch (const std::exception& e) {
        o = {Outcome::Kind::Unreadable, std::string("internal error: ") + e.what()};
      }
      {
        std::lock_guard lock(mu_);
        slots_[i] = std::move(o);
      }
      done_.notify_all();
      took = true;
      if (one) break;
    }
    return took;
  }
};

void report(std::string_view path, std::string_view why) {
  fmt::print(stderr, "error: {}: {}\n", path, why);
}

// Appends the .kd files below `dir`; a directory that cannot be opened is reported.
bool collect_dir(const std::string& dir, std::vector<std::string>& files) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    report(dir, os_error_text(errno));
    return false;
  }
  ::closedir(d);
  std::vector<fs::path> found;
  collect_rk(dir, found);
  for (fs::path& p : found) files.push_back(std::move(p).string());
  return true;
}

}  // namespace

bool path_less(std::string_view a, std::string_view b) {
  while (true) {
    size_t ia = a.find('/');
    size_t ib = b.find('/');
    std::string_view ca = a.substr(0, ia);
    std::string_view cb = b.substr(0, ib);
    if (ca != cb) return ca < cb;
    if (ia == std::string_view::npos || ib == std::string_view::npos) {
      return ia == std::string_view::npos && ib != std::string_view::npos;
    }
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

int rewrite_cmd(const std::vector<std::string>& paths, bool check, Transform transform) {
  std::vector<std::string> files;
  bool failed = false;
  if (paths.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    auto root = Project::find(ec ? fs::path() : cwd);
    if (!root) {
      fmt::print(stderr, "error: no paths given and no kelda project found\n");
      return 1;
    }
    failed = !collect_dir((*root / "src").string(), files);
  } else {
    for (const std::string& p : paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        failed = !collect_dir(p, files) || failed;
      } else {
        files.push_back(p);
      }
    }
  }
  std::sort(files.begin(), files.end(), path_less);

  // Files are transformed in parallel; reports and writes happen here, in order.
  bool changes = false;
  Pool(files, transform).run([&](const std::string& path, const Outcome& o) {
    switch (o.kind) {
      case Outcome::Kind::Unreadable:
        report(path, o.text);
        failed = true;
        return;
      case Outcome::Kind::NotParsed:
        fmt::print(stderr, "error: {}:{}\n", path, o.text);
        failed = true;
        return;
      case Outcome::Kind::Same: return;
      case Outcome::Kind::Changed: break;
    }
    if (check) {
      fmt::print("{}\n", path);
      changes = true;
    } else if (auto err = write_in_place(path, o.text)) {
      report(path, *err);
      failed = true;
    }
  });
  std::fflush(stdout);
  return failed || (check && changes) ? 1 : 0;
}

}  // namespace kelda
