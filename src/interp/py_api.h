// The interpreter's only road to Python. The bridge is a shared module loaded on first
// need, so that a program that never touches Python never maps libpython; what it
// offers is this table of plain functions over kelda values. Each function takes the
// GIL itself and answers with a value or an error value; none prints and none faults,
// so what an error means is the caller's decision. A py value is a handle value of
// kind Py that only the bridge looks inside.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interp/value.h"
#include "support/symbol.h"
#include "syntax/ast.h"

namespace kelda {

// The Python version the toolchain embeds; provisioning compares a project's pin with it.
constexpr std::string_view embedded_python() {
  return "3.10";
}

// A scalar conversion from Python, alone or as a list's element kind.
enum class PyScalar : uint8_t { Int, Float, Bool, Str, Py };

// The target of a conversion of a py value: a scalar, a list of scalars, or a type with
// no conversion, named by its text in the error.
struct ConvTarget {
  enum class Shape : uint8_t { Scalar, List, Unsupported };
  Shape shape = Shape::Scalar;
  PyScalar elem = PyScalar::Int;
  std::string_view text;  // the target type as written; read for Unsupported
};

struct PyKwarg {
  Symbol name;
  Value value;
};

using PyResult = std::expected<Value, ErrVal>;
using PyDone = std::expected<void, ErrVal>;

struct PyApi {
  uint32_t size;  // sizeof(PyApi) as the module was built; guards against a stale module

  // Starts the runtime once per process, with a virtual environment's directory or
  // none; later calls do nothing. Every other function starts it with none if needed.
  void (*init)(std::optional<std::string_view> venv);
  // The module of a full dotted name ("os.path" yields os.path itself).
  PyResult (*import_module)(std::string_view dotted);
  // Whether a top-level module name belongs to Python's standard library.
  bool (*is_stdlib)(std::string_view name);
  Value (*py_none)();
  // The value converted to a Python object, as a py value.
  PyResult (*to_py_handle)(const Value& v);

  // In the functions below, parameters named obj, callee, it and cm are py values.
  PyResult (*call)(const Value& callee, std::span<const Value> args,
                   std::span<const PyKwarg> kwargs);
  PyResult (*getattr)(const Value& obj, Symbol name);
  // obj.name(args...): getattr and call as one operation, for a method call whose
  // arguments are all evaluated before the method is looked up.
  PyResult (*call_method)(const Value& obj, Symbol name, std::span<const Value> args,
                          std::span<const PyKwarg> kwargs);
  PyDone (*setattr)(const Value& obj, Symbol name, const Value& v);
  PyResult (*index)(const Value& obj, const Value& key);
  PyDone (*setitem)(const Value& obj, const Value& key, const Value& v);
  // Either operand may be the py one; the other is converted.
  PyResult (*binop)(BinOp op, const Value& left, const Value& right);
  PyResult (*iter)(const Value& obj);
  // The next item, or none at the end of the iteration.
  std::expected<std::optional<Value>, ErrVal> (*next)(const Value& it);
  PyDone (*enter)(const Value& cm);
  // Calls __exit__ with no exception, or with a kelda.Error carrying `err_msg`; the
  // truth of its answer.
  std::expected<bool, ErrVal> (*exit)(const Value& cm, std::optional<std::string_view> err_msg);
  PyResult (*scalar)(PyScalar kind, const Value& obj);
  PyResult (*extract)(const ConvTarget& target, const Value& obj);
  // The object's str(), or "<py>" when that raises.
  std::string (*display)(const Value& obj);
  // While on, the calling thread keeps the GIL after each operation instead of giving it
  // back, so that a run of operations takes it once; turning it off gives it back. The
  // caller bounds how long it stays on and turns it off before anything that may block.
  void (*lease)(bool on);
};

// The bridge, loaded from beside the executable on the first call (once per process,
// safe from any thread), or why it cannot be loaded. Later calls give the same answer.
const std::expected<const PyApi*, std::string>& py_api();
// Loads the bridge module from `path`; what py_api does once it has found the file.
std::expected<const PyApi*, std::string> load_py_api(const std::string& path);
// Where py_api looks for the module, in order, for an executable at `exe`: the installed
// layout (bin/ beside lib/kelda/), then the build tree (beside the executable).
std::vector<std::string> py_module_candidates(const std::string& exe);

}  // namespace kelda
