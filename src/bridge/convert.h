// The bridge operations: kelda values into Python objects and back, and every action on
// a py value the interpreter performs (calls, attributes, items, operators, iteration,
// context managers, conversions, display). Each operation holds the GIL for its own
// duration, leaves no Python exception pending, and answers with a value or an error
// value made from the Python exception; none prints and none faults.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/python.h"
#include "interp/py_api.h"

namespace kelda::bridge {

// Takes the pending Python exception (GIL held) and turns it into an error value:
// "{type}: {str}", the type's name, and the traceback as Python prints it.
ErrVal errval();
// A Python object for a kelda value found `depth` levels inside containers (GIL held).
std::expected<Ref, ErrVal> to_py_depth(const Value& v, int depth);

void init(std::optional<std::string_view> venv);
PyResult import_module(std::string_view dotted);
bool is_stdlib(std::string_view name);
Value py_none();
PyResult to_py_handle(const Value& v);
PyResult call(const Value& callee, std::span<const Value> args, std::span<const PyKwarg> kwargs);
PyResult getattr(const Value& obj, Symbol name);
PyResult call_method(const Value& obj, Symbol name, std::span<const Value> args,
                     std::span<const PyKwarg> kwargs);
PyDone setattr(const Value& obj, Symbol name, const Value& v);
PyResult index(const Value& obj, const Value& key);
PyDone setitem(const Value& obj, const Value& key, const Value& v);
PyResult binop(BinOp op, const Value& left, const Value& right);
PyResult iter(const Value& obj);
std::expected<std::optional<Value>, ErrVal> next(const Value& it);
PyDone enter(const Value& cm);
std::expected<bool, ErrVal> exit(const Value& cm, std::optional<std::string_view> err_msg);
PyResult scalar(PyScalar kind, const Value& obj);
PyResult extract(const ConvTarget& target, const Value& obj);
std::string display(const Value& obj);

}  // namespace kelda::bridge
