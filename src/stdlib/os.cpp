// The os module: the program's arguments, environment variables, the working directory
// and lines of standard input. Failures are error values; nothing here prints.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "stdlib/table.h"
#include "support/env.h"
#include "support/stdin.h"
#include "support/text.h"

namespace kelda::stdlib {
namespace {

constexpr std::string_view kModule = "os";

// (value, none) or ("", error): the shape of a fallible string result.
Value str_result(std::string text) {
  return Value::tuple({Value::str(text), Value::none()});
}
// The failure keeps the same (str, error) tuple shape as success, with an empty string in the
// value slot.
Value str_failure(std::string msg) {
  return Value::tuple({Value::str(""), error_value(std::move(msg))});
}

Ev args(Interp& in, Symbol m, std::span<Value> a) {
  if (!a.empty()) return bad_arguments(in, kModule, m);
  std::vector<Value> items;
  items.reserve(in.args().size());
  for (const auto& arg : in.args()) items.push_back(Value::str(arg));
  return Ev::val(Value::list(std::move(items)));
}

Ev env(Interp& in, Symbol m, std::span<Value> a) {
  if (a.size() != 1 || !a[0].is(ValueKind::Str)) return bad_arguments(in, kModule, m);
  auto v = env_get(a[0].str_view());
  // An unset variable and one whose bytes are not valid UTF-8 both give none, so the program
  // cannot tell them apart.
  if (!v || !utf8_valid(*v)) return Ev::val(Value::none());
  return Ev::val(Value::str(*v));
}

Ev workdir(Interp& in, Symbol m, std::span<Value> a) {
  if (!a.empty()) return bad_arguments(in, kModule, m);
  // getcwd fails with ERANGE when the buffer is too short, so the size doubles (4096, 8192, ...)
  // until the path fits; any other errno becomes an error value.
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return Ev::val(str_failure(fmt::format("workdir: {}", os_error_text(errno))));
    }
    buf.resize(buf.size() * 2);
  }
  // getcwd writes a terminated path into the larger buffer; cutting at the first NUL drops the
  // unused tail.
  buf.resize(buf.find('\0'));
  if (!utf8_valid(buf)) return Ev::val(str_failure("workdir: path is not valid unicode"));
  return Ev::val(str_result(std::move(buf)));
}

Ev readline(Interp& in, Symbol m, std::span<Value> a) {
  if (!a.empty()) return bad_arguments(in, kModule, m);
  auto line = stdin_line();
  if (!line) return Ev::val(str_failure(fmt::format("stdin: {}", line.error())));
  // stdin_line gives an empty string only at end of input, since a blank line still carries its
  // "\n"; after this check, trailing line feeds and carriage returns are stripped, so "a\r\n"
  // becomes "a" and "\n" becomes "" with no error.
  if (line->empty()) return Ev::val(str_failure("eof"));
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return Ev::val(str_result(std::move(*line)));
}

}  // namespace

// env returns an option while workdir and readline return a string paired with an optional error.
ModuleTable os_table() {
  Type s = ty_str(), eo = err_opt();
  return {
      kModule,
      {
          func("args", {}, {ty_list(s)}, args),
          func("env", {s}, {ty_option(s)}, env),
          func("workdir", {}, {s, eo}, workdir),
          func("readline", {}, {s, eo}, readline),
      },
      {},
      {},
  };
}

}  // namespace kelda::stdlib
