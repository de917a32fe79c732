// The embedded CPython runtime: started at most once per process, from whichever thread
// first needs it, and never finalized, so output printed through Python is never left
// in a buffer and Python threads may outlive the program's last operation. This file
// owns the runtime's start (home, search path, virtual environment), the GIL rule, the
// py handle that carries a Python object in a kelda value, and the kelda.Error class.
//
// The GIL rule: every bridge operation holds a Gil for its own duration and nothing
// holds the GIL between operations, so Python threads started by imported modules run
// whenever kelda code is not inside one. A py value dropped by a thread without the GIL
// is queued and released by the next operation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "interp/py_api.h"
#include "interp/value.h"
#include "support/symbol.h"

namespace kelda::bridge {

// Runs the start sequence once; later calls, with any environment, do nothing.
void start(std::optional<std::string_view> venv);

// Holds the GIL for one operation, starting the runtime first if it is not running.
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  bool leased_;  // taken under a lease that was already holding it: nothing to do
  PyGILState_STATE state_;
  bool keep_;  // the thread's first operation: its thread state stays until it ends
};

// The table's lease: see PyApi::lease.
void lease(bool on);

struct Decref {
  void operator()(PyObject* o) const { Py_DECREF(o); }
};
// An owned reference; destroy it while the GIL is held.
using Ref = std::unique_ptr<PyObject, Decref>;

// A py value owning `owned` (one reference, taken over).
Value py_value(PyObject* owned);
// The object a py value holds (borrowed), or null for any other value.
PyObject* object_of(const Value& v);
// A py value of an int, float or bool converted to `kind` without the GIL, when the
// answer needs no Python code; none otherwise (then convert under the GIL).
std::optional<Value> known_scalar(PyScalar kind, const Value& v);

// A Python str as UTF-8, lone surrogates replaced by U+FFFD.
std::string utf8_of(PyObject* str);
// The object's str() as UTF-8, or "<py>" when that raises; takes the GIL itself.
std::string display_object(PyObject* o);
// A Python str for an identifier, made once per symbol and kept (borrowed).
PyObject* name_of(Symbol s);
// The kelda.Error class (borrowed), or null with a Python exception set.
PyObject* kelda_error();

}  // namespace kelda::bridge
