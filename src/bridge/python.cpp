#include "bridge/python.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "bridge/home.h"
#include "interp/modules.h"
#include "interp/py_api.h"
#include "support/env.h"
#include "support/text.h"

namespace kelda::bridge {

static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 10,
              "the bridge embeds the CPython version embedded_python() names");

namespace {

// Process-wide state is plain data or never destroyed: Python threads may still run
// while static destructors do at exit.

std::once_flag g_start;
std::atomic<bool> g_started{false};  // set once the start sequence has run

// A thread's first operation gives it a Python thread state that it keeps until it
// ends, instead of one made and deleted by every operation; this key deletes it then.
// (A destructor of the key, unlike one of a thread_local, does not run when the process
// exits, where taking the GIL could wait on a Python thread.)
pthread_key_t g_kept_state;

void forget_thread(void* state) {
  auto* ts = static_cast<PyThreadState*>(state);
  PyEval_RestoreThread(ts);
  PyThreadState_Clear(ts);
  PyThreadState_DeleteCurrent();  // also gives the GIL back
}
PyObject* g_error = nullptr;  // kelda.Error; written once during the start

// ---- the py handle: the one place that knows how a py value carries its object ----

struct PyHandle : SharedHandle {
  PyObject* obj;
  PyHandle* next_dead = nullptr;  // link in the dead list or the spare list
  // The value of an int, float or bool, read when the handle is made: these objects
  // never change, so converting them needs no GIL.
  enum class Known : uint8_t { No, Int, Float, Bool } known = Known::No;
  union {
    int64_t i;
    double d;
  } scalar{};
};

// Handles whose last py value was dropped by a thread without the GIL, waiting for the
// next operation to release their objects: a lock-free stack, taken whole.
std::atomic<PyHandle*> g_dead{nullptr};

// Released handles kept for reuse, as a loop makes and drops one per item; touched only
// with the GIL held.
PyHandle* g_spare = nullptr;
size_t g_spares = 0;
constexpr size_t kMaxSpares = 256;

void release_object(PyHandle* h) {
  Py_DECREF(h->obj);
  if (g_spares == kMaxSpares) {
    delete h;
    return;
  }
  h->~PyHandle();
  h->next_dead = g_spare;
  g_spare = h;
  ++g_spares;
}

void drain_dead() {
  if (g_dead.load(std::memory_order_relaxed) == nullptr) return;
  PyHandle* h = g_dead.exchange(nullptr, std::memory_order_acquire);
  while (h != nullptr) {
    PyHandle* next = h->next_dead;
    release_object(h);
    h = next;
  }
}

void drop_py(SharedHandle* base) {
  auto* h = static_cast<PyHandle*>(base);
  if (PyGILState_Check()) {
    release_object(h);
    return;
  }
  h->next_dead = g_dead.load(std::memory_order_relaxed);
  while (!g_dead.compare_exchange_weak(h->next_dead, h, std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
}

void show_py(std::string& out, const SharedHandle* h) {
  out += display_object(static_cast<const PyHandle*>(h)->obj);
}

// Never destroyed: a py value may be dropped while static destructors run at exit.
const HandleType* const g_py_type = new HandleType{"py", drop_py, show_py, {}, {}};

}  // namespace

Value py_value(PyObject* owned) {
  PyHandle* h;
  if (g_spare != nullptr) {
    void* mem = g_spare;
    g_spare = g_spare->next_dead;
    --g_spares;
    h = new (mem) PyHandle;
  } else {
    h = new PyHandle;
  }
  h->type = g_py_type;
  h->obj = owned;
  if (PyLong_CheckExact(owned)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(owned, &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
      h->known = PyHandle::Known::Int;
      h->scalar.i = v;
    }
    PyErr_Clear();
  } else if (PyFloat_CheckExact(owned)) {
    h->known = PyHandle::Known::Float;
    h->scalar.d = PyFloat_AS_DOUBLE(owned);
  } else if (PyBool_Check(owned)) {
    h->known = PyHandle::Known::Bool;
    h->scalar.i = owned == Py_True;
  }
  return Value::handle(ValueKind::Py, h);
}

std::optional<Value> known_scalar(PyScalar kind, const Value& v) {
  const auto* h = static_cast<const PyHandle*>(v.handle_ptr());
  using K = PyHandle::Known;
  K known = h->known;
  if (known == K::No) return std::nullopt;
  int64_t i = h->scalar.i;
  double d = h->scalar.d;
  // What PyLong_AsLong, PyFloat_AsDouble, PyObject_IsTrue and str() answer for them.
  switch (kind) {
    case PyScalar::Int:
      if (known == K::Float) break;  // refused, with Python's own error
      return Value::integer(i);
    case PyScalar::Float: return Value::flt(known == K::Float ? d : static_cast<double>(i));
    case PyScalar::Bool: return Value::boolean(known == K::Float ? d != 0.0 : i != 0);
    case PyScalar::Str:
      if (known == K::Bool) return Value::str(i != 0 ? "True" : "False");
      if (known == K::Int) return Value::str(std::to_string(i));
      break;  // Python's float repr is its own
    case PyScalar::Py: break;
  }
  return std::nullopt;
}

PyObject* object_of(const Value& v) {
  return v.is(ValueKind::Py) ? static_cast<PyHandle*>(v.handle_ptr())->obj : nullptr;
}

namespace {

// ---- the start sequence ----

void exit_on(PyStatus st) {
  if (PyStatus_Exception(st)) Py_ExitStatusException(st);
}

void initialize(const std::optional<std::string>& home, const std::optional<std::string>& path) {
  PyPreConfig pre;
  PyPreConfig_InitPythonConfig(&pre);
  pre.parse_argv = 0;
  pre.coerce_c_locale = 0;  // coercion would set LC_CTYPE for every child process
  exit_on(Py_PreInitialize(&pre));

  PyConfig c;
  PyConfig_InitPythonConfig(&c);
  c.parse_argv = 0;
  c.install_signal_handlers = 0;  // interrupts stay with the toolchain
  c.configure_c_stdio = 0;        // kelda's own C stdio stays as it is
  // Unbuffered: what Python prints reaches the file at once, in order with kelda's
  // output, and nothing waits in a buffer that no finalization will flush.
  c.buffered_stdio = 0;
  // Home and search path go through the configuration, not the environment, so that
  // child processes do not inherit them.
  if (home) exit_on(PyConfig_SetBytesString(&c, &c.home, home->c_str()));
  if (path) exit_on(PyConfig_SetBytesString(&c, &c.pythonpath_env, path->c_str()));
  PyStatus st = Py_InitializeFromConfig(&c);
  PyConfig_Clear(&c);
  exit_on(st);
}

// Python's signal module, once imported, takes SIGINT over when nothing handles it yet,
// even with the runtime's own handlers off, and then an interrupt only sets a flag
// that Python code may never look at. It is imported here, at the start and on the
// starting thread (the one allowed to set handlers), and SIGINT is given back.
void keep_sigint() {
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  Ref sig(PyImport_ImportModule("_signal"));
  if (sig != nullptr && before.sa_handler == SIG_DFL && (before.sa_flags & SA_SIGINFO) == 0) {
    Ref r(PyObject_CallMethod(sig.get(), "signal", "iN", SIGINT,
                              PyObject_GetAttrString(sig.get(), "SIG_DFL")));
  }
  PyErr_Clear();
}

// Drops every site-packages directory outside the environment from sys.path and makes
// the environment's interpreter sys.executable. Failures leave things as they were.
void adopt_venv(const std::string& venv) {
  PyGILState_STATE s = PyGILState_Ensure();
  PyObject* path = PySys_GetObject("path");
  if (path != nullptr && PyList_Check(path)) {
    Ref kept(PyList_New(0));
    bool ok = kept != nullptr;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(path); ++i) {
      PyObject* p = PyList_GET_ITEM(path, i);
      if (PyUnicode_Check(p)) {
        std::string text = utf8_of(p);
        if (text.find("site-packages") != std::string::npos && !path_within(text, venv)) continue;
      }
      ok = PyList_Append(kept.get(), p) == 0;
    }
    if (ok) PyList_SetSlice(path, 0, PyList_GET_SIZE(path), kept.get());
  }
  std::string exe = venv + "/bin/python";
  if (::access(exe.c_str(), F_OK) == 0) {
    Ref text(PyUnicode_DecodeFSDefault(exe.c_str()));
    if (text != nullptr) {
      PySys_SetObject("executable", text.get());
      PySys_SetObject("_base_executable", text.get());
    }
  }
  PyErr_Clear();
  PyGILState_Release(s);
}

void run_start(std::optional<std::string> venv) {
  env_set_defaults({{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}});
  std::string_view version = embedded_python();
  HomeChoice home = discover_home(version, KELDA_PY_HOME, venv);
  if (home.warn) std::fprintf(stderr, "%s\n", no_home_warning(version).c_str());
  std::optional<std::string> path;
  if (venv) {
    auto preset = env_get("PYTHONPATH");
    path = venv_search_path(*venv, preset ? preset->c_str() : nullptr);
  }

  ::pthread_key_create(&g_kept_state, forget_thread);
  if (!Py_IsInitialized()) {
    {
      EnvLock env;  // the runtime reads its PYTHON* variables while it starts
      initialize(home.home, path);
    }
    keep_sigint();
    PyEval_SaveThread();
  }
  if (venv) adopt_venv(*venv);

  PyGILState_STATE s = PyGILState_Ensure();
  g_error = PyErr_NewException("kelda.Error", PyExc_Exception, nullptr);
  PyErr_Clear();
  PyGILState_Release(s);
  g_started.store(true, std::memory_order_release);
}

}  // namespace

void start(std::optional<std::string_view> venv) {
  if (g_started.load(std::memory_order_acquire)) return;  // every operation passes here
  std::call_once(g_start, [&] {
    run_start(venv ? std::optional<std::string>(std::string(*venv)) : std::nullopt);
  });
}

namespace {

// A thread's lease (PyApi::lease): whether operations keep the GIL, and the taking they
// keep it under while they do. Plain data: the interpreter ends every lease before its
// thread can end (at its entry points and in its destructor), and a thread_local with a
// destructor in this dlopen'ed module trips the leak checker's thread tracer at exit.
struct Lease {
  bool on = false;
  bool held = false;
  PyGILState_STATE state{};
  bool keep = false;
  int depth = 0;  // Gil objects alive outside the held lease; only the outermost keeps it
};
thread_local Lease t_lease;

void give_back(PyGILState_STATE state, bool keep) {
  if (keep) {
    ::pthread_setspecific(g_kept_state, PyEval_SaveThread());
    return;
  }
  PyGILState_Release(state);
}

}  // namespace

Gil::Gil() : leased_(t_lease.held) {
  if (leased_) return;
  ++t_lease.depth;
  start(std::nullopt);
  keep_ = PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  drain_dead();
}

Gil::~Gil() {
  if (leased_) return;
  if (--t_lease.depth == 0 && t_lease.on) {
    t_lease.held = true;
    t_lease.state = state_;
    t_lease.keep = keep_;
    return;
  }
  give_back(state_, keep_);
}

void lease(bool on) {
  Lease& l = t_lease;
  l.on = on;
  if (on || !l.held) return;
  l.held = false;
  give_back(l.state, l.keep);
}

std::string utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(str, &n))
    return std::string(p, static_cast<size_t>(n));
  PyErr_Clear();
  // Lone surrogates cannot be encoded: take the text one code point at a time.
  std::string out;
  if (!PyUnicode_Check(str) || PyUnicode_READY(str) != 0) {
    PyErr_Clear();
    return out;
  }
  int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(str); ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    utf8_append(out, c >= 0xD800 && c <= 0xDFFF ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string display_object(PyObject* o) {
  Gil gil;
  Ref s(PyObject_Str(o));
  if (s == nullptr) {
    PyErr_Clear();
    return "<py>";
  }
  return utf8_of(s.get());
}

PyObject* name_of(Symbol s) {
  // Only touched under the GIL.
  static auto* names = new std::vector<PyObject*>();
  if (s.id() >= names->size()) names->resize(s.id() + 1, nullptr);
  PyObject*& slot = (*names)[s.id()];
  if (slot == nullptr) {
    slot = PyUnicode_FromStringAndSize(s.view().data(), static_cast<Py_ssize_t>(s.view().size()));
    if (slot != nullptr) PyUnicode_InternInPlace(&slot);
  }
  return slot;
}

PyObject* kelda_error() {
  if (g_error == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
  }
  return g_error;
}

}  // namespace kelda::bridge
