// The file module: reading, writing and listing files and directories, and globs.
// Every member takes str arguments only; paths are used as given, relative ones against
// the working directory. Failures are error values naming the operation and the path;
// nothing here prints.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stdlib/dirs.h"
#include "stdlib/glob.h"
#include "stdlib/table.h"
#include "support/fd.h"
#include "support/text.h"

namespace kelda::stdlib {
namespace {

constexpr std::string_view kModule = "file";
// The cause that read reports for a file that is not valid UTF-8.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// The cause used when write makes no progress (returns 0).
constexpr std::string_view kShortWrite = "failed to write whole buffer";

// A path for the system calls. A str may hold a NUL, which no path can: such a path
// fails as an invalid argument instead of naming a shorter one.
std::optional<std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

// The failure of operation `op` on `path`: "{op} {path}: {cause}".
Value failure(std::string_view op, std::string_view path, std::string_view cause) {
  return error_value(fmt::format("{} {}: {}", op, path, cause));
}
Value os_failure(std::string_view op, std::string_view path, int err) {
  return failure(op, path, os_error_text(err));
}

// Members that return a value and an error return this two-element tuple. On failure the value
// slot holds an empty str, an empty list or 0.
Value pair(Value v, Value err) {
  return Value::tuple({std::move(v), std::move(err)});
}

Ev read(Interp&, std::string_view path) {
  auto fail = [&](std::string_view cause) {
    return Ev::val(pair(Value::str(""), failure("read", path, cause)));
  };
  auto p = c_path(path);
  int fd = p ? ::open(p->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  // A path holding a NUL reports EINVAL's text, not an errno left over from an open that never
  // ran.
  if (fd < 0) return fail(os_error_text(p ? errno : EINVAL));
  auto text = read_all(fd);
  ::close(fd);
  if (!text) return fail(os_error_text(text.error()));
  // The text is checked as a whole, so a str never holds invalid UTF-8 and a bad file returns an
  // empty string with its error.
  if (!utf8_valid(*text)) return fail(kNotUtf8);
  return Ev::val(pair(Value::str(*text), Value::none()));
}

// Opens with `flags` (bits 0666 before the umask for a new file) and writes all of
// `text`; the cause of a failure, or nothing.
std::optional<std::string> write_all(std::string_view path, int flags, std::string_view text) {
  auto p = c_path(path);
  if (!p) return os_error_text(EINVAL);
  // O_CREAT is always added; write passes O_TRUNC and append passes O_APPEND.
  int fd = ::open(p->c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return os_error_text(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A partial write loops on: for 10 bytes where the first write returns 4, the next writes the
    // remaining 6 starting at offset 4.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return os_error_text(err);
    }
    // A write that returns 0 would make the loop run forever, so it ends as a short write.
    if (n == 0) {
      ::close(fd);
      return std::string(kShortWrite);
    }
    done += static_cast<size_t>(n);
  }
  // EINTR from close counts as success. Any other close error, such as a write error reported
  // late, is returned.
  if (::close(fd) != 0 && errno != EINTR) return os_error_text(errno);
  return std::nullopt;
}

Ev write(Interp&, std::string_view path, std::string_view text) {
  if (auto cause = write_all(path, O_TRUNC, text)) return Ev::val(failure("write", path, *cause));
  return Ev::val(Value::none());
}

Ev append(Interp&, std::string_view path, std::string_view text) {
  if (auto cause = write_all(path, O_APPEND, text)) {
    return Ev::val(failure("append", path, *cause));
  }
  return Ev::val(Value::none());
}

Ev mkdir(Interp&, std::string_view path) {
  auto p = c_path(path);
  int err = p ? make_dirs(*p) : EINVAL;
  if (err != 0) return Ev::val(os_failure("mkdir", path, err));
  return Ev::val(Value::none());
}

Ev remove(Interp&, std::string_view path) {
  auto p = c_path(path);
  if (!p) return Ev::val(os_failure("remove", path, EINVAL));
  // stat follows links, so a directory goes to rmdir and anything else to unlink. A non-empty
  // directory fails with rmdir's errno.
  int rc = is_directory(p->c_str()) ? ::rmdir(p->c_str()) : ::unlink(p->c_str());
  if (rc != 0) return Ev::val(os_failure("remove", path, errno));
  return Ev::val(Value::none());
}

Ev exists(Interp&, std::string_view path) {
  auto p = c_path(path);
  struct stat st {};
  // Any stat failure gives false with no error, including a missing permission or a path holding a
  // NUL.
  return Ev::val(Value::boolean(p && ::stat(p->c_str(), &st) == 0));
}

Ev modified(Interp&, std::string_view path) {
  auto fail = [&](Value err) { return Ev::val(pair(Value::integer(0), std::move(err))); };
  auto p = c_path(path);
  struct stat st {};
  if (!p) return fail(os_failure("modified", path, EINVAL));
  if (::stat(p->c_str(), &st) != 0) return fail(os_failure("modified", path, errno));
  // The time is nanoseconds since the epoch: 1 s and 500 ns give 1000000500.
  int64_t sec = st.st_mtim.tv_sec;
  int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0) return fail(failure("modified", path, "before the epoch"));
  int64_t ns = 0;
  // Seconds beyond what int64 nanoseconds can hold (about 9.2e9 s) overflow and are reported as
  // out of range, not wrapped.
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, nsec, &ns)) {
    return fail(failure("modified", path, "out of range"));
  }
  return Ev::val(pair(Value::integer(ns), Value::none()));
}

Value str_list(std::vector<std::string> items) {
  std::vector<Value> values;
  values.reserve(items.size());
  for (auto& s : items) values.push_back(Value::str(s));
  return Value::plain_list(std::move(values));
}

Ev list(Interp&, std::string_view path) {
  auto fail = [&](int err) {
    return Ev::val(pair(Value::list({}), os_failure("list", path, err)));
  };
  auto p = c_path(path);
  if (!p) return fail(EINVAL);
  DIR* dir = ::opendir(p->c_str());
  if (dir == nullptr) return fail(errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // "." and ".." are left out. A name that is not UTF-8 is converted lossily, so it may not name
    // the entry exactly.
    if (name == "." || name == "..") continue;
    names.push_back(utf8_lossy(name));
  }
  ::closedir(dir);
  // std::sort on std::string orders the names bytewise, so the result does not depend on the order
  // readdir returns.
  std::sort(names.begin(), names.end());
  return Ev::val(pair(str_list(std::move(names)), Value::none()));
}

Ev glob(Interp&, std::string_view pattern) {
  auto found = glob_paths(pattern);
  // glob_paths gives its error as a text, used as the cause.
  if (!found) return Ev::val(pair(Value::list({}), failure("glob", pattern, found.error())));
  return Ev::val(pair(str_list(std::move(*found)), Value::none()));
}

// Members by arity. Every argument is checked to be a str before the member is.
template <Ev (*F)(Interp&, std::string_view)>
Ev one(Interp& in, Symbol m, std::span<Value> args) {
  // The types are checked before the count, and both failures give the same bad_arguments fault.
  for (const Value& a : args) {
    if (!a.is(ValueKind::Str)) return bad_arguments(in, kModule, m);
  }
  if (args.size() != 1) return bad_arguments(in, kModule, m);
  return F(in, args[0].str_view());
}

// The same checks as one, for the two-argument members write and append.
template <Ev (*F)(Interp&, std::string_view, std::string_view)>
Ev two(Interp& in, Symbol m, std::span<Value> args) {
  for (const Value& a : args) {
    if (!a.is(ValueKind::Str)) return bad_arguments(in, kModule, m);
  }
  if (args.size() != 2) return bad_arguments(in, kModule, m);
  return F(in, args[0].str_view(), args[1].str_view());
}

}  // namespace

ModuleTable file_table() {
  // Each func gives the member name, the parameter types, the result types and the implementation.
  // Members that can fail end their results with the optional error.
  Type i = ty_int(), b = ty_bool(), s = ty_str(), eo = err_opt(), strs = ty_list(ty_str());
  return {
      kModule,
      {
          func("read", {s}, {s, eo}, one<read>),
          func("write", {s, s}, {eo}, two<write>),
          func("append", {s, s}, {eo}, two<append>),
          func("exists", {s}, {b}, one<exists>),
          func("list", {s}, {strs, eo}, one<list>),
          func("glob", {s}, {strs, eo}, one<glob>),
          func("mkdir", {s}, {eo}, one<mkdir>),
          func("remove", {s}, {eo}, one<remove>),
          func("modified", {s}, {i, eo}, one<modified>),
      },
      {},
      {},
  };
}

}  // namespace kelda::stdlib
