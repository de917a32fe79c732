#include "stdlib/os.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "support/text.h"

namespace kelda::stdlib {
namespace {

Value error_value(std::string msg) {
  ErrVal e;
  e.msg = std::move(msg);
  return Value::err(std::move(e));
}

// (value, none) or ("", error): the shape of a fallible string result.
Value str_result(std::string text) {
  return Value::tuple({Value::str(text), Value::none()});
}
Value str_failure(std::string msg) {
  return Value::tuple({Value::str(""), error_value(std::move(msg))});
}

// Standard input shared by every reader in the process, so consecutive calls see
// consecutive lines whatever the buffer holds beyond the current one.
struct Stdin {
  std::mutex mu;
  std::string buf;
  bool eof = false;

  // One line including its newline; empty at end of input. Sets `err` on a read failure.
  std::string read_line(int& err) {
    std::lock_guard lock(mu);
    while (true) {
      if (size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        return line;
      }
      if (eof) return std::exchange(buf, {});
      char chunk[65536];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return {};
      }
      if (n == 0) eof = true;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
};

Stdin& stdin_reader() {
  static Stdin s;
  return s;
}

Value readline() {
  auto line = stdin_line();
  if (!line) return str_failure(fmt::format("stdin: {}", line.error()));
  if (line->empty()) return str_failure("eof");
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return str_result(std::move(*line));
}

Value workdir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return str_failure(fmt::format("workdir: {}", os_error_text(errno)));
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  if (!utf8_valid(buf)) return str_failure("workdir: path is not valid unicode");
  return str_result(std::move(buf));
}

Value env(std::string_view name) {
  if (name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Value::none();
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !utf8_valid(v)) return Value::none();
  return Value::str(v);
}

}  // namespace

std::expected<std::string, std::string> stdin_line() {
  int err = 0;
  std::string line = stdin_reader().read_line(err);
  if (err != 0) return std::unexpected(os_error_text(err));
  if (!utf8_valid(line)) return std::unexpected("stream did not contain valid UTF-8");
  return line;
}

Ev os_call(Interp& in, Symbol member, std::span<Value> args) {
  std::string_view m = member.view();
  if (m == "args" && args.empty()) {
    std::vector<Value> items;
    items.reserve(in.args().size());
    for (const auto& a : in.args()) items.push_back(Value::str(a));
    return Ev::val(Value::list(std::move(items)));
  }
  if (m == "env" && args.size() == 1 && args[0].is(Kind::Str)) {
    return Ev::val(env(args[0].str_view()));
  }
  if (m == "workdir" && args.empty()) return Ev::val(workdir());
  if (m == "readline" && args.empty()) return Ev::val(readline());
  return in.fault(fmt::format("os.{}: bad arguments", m));
}

}  // namespace kelda::stdlib
