// A stand-in for the toolchain's use of the Python bridge in a process of its own, for
// what one test process cannot show: the start with a virtual environment (a runtime
// starts once per process), what child processes inherit, and what happens to Python's
// output and threads when the program ends.
//
// MODULE is the bridge module's path, or - to find it beside the probe as kelda does.
//
//   bridge_probe MODULE venv [DIR [OTHER]] start with DIR (then OTHER), print what Python sees
//   bridge_probe MODULE output             interleave Python's and kelda's output, leave a
//                                          Python thread running, and return
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "interp/py_api.h"

namespace {

using kelda::PyApi;
using kelda::Symbol;
using kelda::Value;

const PyApi* g_api = nullptr;

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "bridge_probe: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(2);
}

Value ok(kelda::PyResult r) {
  if (!r) die(r.error().msg);
  return std::move(*r);
}

Value attr(const Value& obj, std::string_view name) {
  return ok(g_api->getattr(obj, Symbol(name)));
}

Value call(const Value& fn, std::vector<Value> args, std::vector<kelda::PyKwarg> kwargs = {}) {
  return ok(g_api->call(fn, args, kwargs));
}

// What kelda's own print does: write, then flush.
void kelda_print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void line(std::string_view key, std::string_view value) {
  std::printf("%.*s\t%.*s\n", static_cast<int>(key.size()), key.data(),
              static_cast<int>(value.size()), value.data());
}

int venv(const std::vector<std::string>& dirs) {
  for (const std::string& d : dirs) g_api->init(d);
  Value sys = ok(g_api->import_module("sys"));
  Value it = ok(g_api->iter(attr(sys, "path")));
  for (;;) {
    auto item = g_api->next(it);
    if (!item) die(item.error().msg);
    if (!*item) break;
    line("path", g_api->display(**item));
  }
  line("executable", g_api->display(attr(sys, "executable")));
  line("base_executable", g_api->display(attr(sys, "_base_executable")));
  for (const char* var : {"PYTHONHOME", "PYTHONPATH", "PYTHONUTF8", "PYTHONIOENCODING"}) {
    const char* v = std::getenv(var);
    line(var, v != nullptr ? v : "(unset)");
  }
  auto mod = g_api->import_module("venvmod");
  line("venvmod", mod ? g_api->display(attr(*mod, "where")) : mod.error().msg);
  return 0;
}

int output() {
  Value builtins = ok(g_api->import_module("builtins"));
  Value print = attr(builtins, "print");
  Value write = attr(attr(ok(g_api->import_module("sys")), "stdout"), "write");
  call(print, {Value::str("py 1")});
  kelda_print("kelda 2\n");
  call(write, {Value::str("py 3\n")});
  kelda_print("kelda 4\n");
  call(print, {Value::str("py 5")}, {{Symbol("end"), Value::str("")}});
  kelda_print("|kelda 6\n");
  call(attr(ok(g_api->import_module("kfix_thread")), "start_forever"), {});
  call(print, {Value::str("py 7")});
  kelda_print("kelda 8\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bridge_probe MODULE venv DIR [OTHER] | output");
  std::string_view module = argv[1];
  auto api = module == "-" ? kelda::py_api() : kelda::load_py_api(argv[1]);
  if (!api) die(api.error());
  g_api = *api;
  std::string_view mode = argv[2];
  if (mode == "venv") return venv(std::vector<std::string>(argv + 3, argv + argc));
  if (mode == "output") return output();
  die("unknown mode");
}
