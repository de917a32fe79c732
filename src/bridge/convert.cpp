/*
 * Turns kelda values into Python objects and back, and carries out each bridge action on py
 * values. Each public operation takes the GIL through a Gil guard and gets the Python object
 * behind a value with object_of. It converts arguments with to_py_depth, calls the CPython API,
 * and passes the new reference to wrap or made. A null result means an exception is pending, so
 * failed hands it to errval, which clears it into an ErrVal. VecArgs and call_with_dict build
 * argument lists for calls. scalar and extract try known_scalar before taking the GIL.
 */
#include "bridge/convert.h"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace kelda::bridge {
namespace {

// An error value carrying only a message; its Python type name and traceback keep their defaults.
ErrVal plain(std::string msg) {
  ErrVal e;
  e.msg = std::move(msg);
  return e;
}

// Must run with the GIL held and an exception pending; otherwise errval reports that Python failed
// without an exception.
std::unexpected<ErrVal> failed() {
  return std::unexpected(errval());
}

// A py value for a new reference, or the pending exception.
PyResult wrap(PyObject* r) {
  if (r == nullptr) return failed();
  return py_value(r);
}

// Like wrap, but keeps the new reference as a Ref so more C API calls can use it before it becomes
// a kelda value.
std::expected<Ref, ErrVal> made(PyObject* r) {
  if (r == nullptr) return failed();
  return Ref(r);
}

// The interpreter hands only py values where an object is expected.
std::unexpected<ErrVal> not_py() {
  return std::unexpected(plain("internal: the bridge was given a value that is not py"));
}

// The type's __name__ as UTF-8, or none when that attribute is missing or not a str; the error is
// cleared so errval can go on.
std::optional<std::string> type_name(PyObject* type) {
  Ref name(PyObject_GetAttrString(type, "__name__"));
  if (name == nullptr || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return utf8_of(name.get());
}

// Prints the traceback into an io.StringIO and reads it back; a failure at any step clears the
// error and gives empty text, so building an error value never leaves a second exception pending.
std::string traceback_text(PyObject* tb) {
  Ref io(PyImport_ImportModule("io"));
  Ref buf(io != nullptr ? PyObject_CallMethod(io.get(), "StringIO", nullptr) : nullptr);
  if (buf == nullptr || PyTraceBack_Print(tb, buf.get()) != 0) {
    PyErr_Clear();
    return {};
  }
  Ref text(PyObject_CallMethod(buf.get(), "getvalue", nullptr));
  if (text == nullptr || !PyUnicode_Check(text.get())) {
    PyErr_Clear();
    return {};
  }
  return utf8_of(text.get());
}

// PyList_SET_ITEM takes over the item's reference, hence release(); each element is converted one
// level deeper, and on failure the Ref drops the partly filled list.
std::expected<Ref, ErrVal> list_to_py(const Value& v, int depth) {
  const std::vector<Value>& items = v.items();
  Ref out(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (out == nullptr) return failed();
  for (size_t i = 0; i < items.size(); ++i) {
    auto item = to_py_depth(items[i], depth + 1);
    if (!item) return std::unexpected(std::move(item.error()));
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return out;
}

// The walk over the map cannot be stopped from the callback, so the first error is kept in err and
// later entries are skipped. PyDict_SetItem does not take over references, so the key and item
// Refs release theirs after each entry.
std::expected<Ref, ErrVal> map_to_py(const Value& v, int depth) {
  Ref out(PyDict_New());
  if (out == nullptr) return failed();
  std::optional<ErrVal> err;
  v.map_table().each([&](const MapKey& k, const Value& val) {
    if (err) return;
    auto key = to_py_depth(k.v, depth + 1);
    if (!key) {
      err = std::move(key.error());
      return;
    }
    auto item = to_py_depth(val, depth + 1);
    if (!item) {
      err = std::move(item.error());
      return;
    }
    if (PyDict_SetItem(out.get(), key->get(), item->get()) != 0) err = errval();
  });
  if (err) return std::unexpected(std::move(*err));
  return out;
}

// PyLong_AsLong answers -1 both for the value -1 and on error, so PyErr_Occurred tells them apart.
// Bool uses truthiness, so an empty list gives false. Str uses str(), so any object converts. Py
// adds a reference because py_value owns what it is given.
PyResult scalar_of(PyScalar kind, PyObject* o) {
  switch (kind) {
    case PyScalar::Int: {
      long x = PyLong_AsLong(o);
      if (x == -1 && PyErr_Occurred()) return failed();
      return Value::integer(x);
    }
    case PyScalar::Float: {
      // An exact float is read directly; anything else goes through its __float__ conversion.
      double d = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) return failed();
      return Value::flt(d);
    }
    case PyScalar::Bool: {
      int t = PyObject_IsTrue(o);
      if (t < 0) return failed();
      return Value::boolean(t == 1);
    }
    case PyScalar::Str: {
      Ref s(PyObject_Str(o));
      if (s == nullptr) return failed();
      return Value::str(utf8_of(s.get()));
    }
    case PyScalar::Py: Py_INCREF(o); return py_value(o);
  }
  return std::unexpected(plain("internal: unknown conversion"));
}

}  // namespace

// PyErr_Fetch takes all three references and clears the indicator. Normalizing makes the value an
// exception instance, and the traceback is attached to it. For ValueError("bad") the message is
// "ValueError: bad". When str() of the value fails, a placeholder naming the type is used instead.
ErrVal errval() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (t == nullptr) return plain("internal: python failed without an exception");
  PyErr_NormalizeException(&t, &v, &tb);
  Ref type(t), value(v), trace(tb);
  if (value != nullptr && trace != nullptr) PyException_SetTraceback(value.get(), trace.get());

  ErrVal e;
  std::optional<std::string> name = type_name(type.get());
  e.pytype = name.value_or("Exception");
  std::string text;
  if (value != nullptr) {
    Ref s(PyObject_Str(value.get()));
    if (s != nullptr) {
      text = utf8_of(s.get());
    } else {
      PyErr_Clear();
      text = name ? fmt::format("<unprintable {} object>", *name) : "<unprintable object>";
    }
  }
  e.msg = fmt::format("{}: {}", e.pytype, text);
  if (trace != nullptr) e.traceback = traceback_text(trace.get());
  return e;
}

// The depth check comes first, so a list that contains itself stops at kMaxDepth instead of
// recursing without end. A py value passes through with one more reference. Structs, errors,
// functions, modules, handles, tuples and unit are refused with their rendering in the message.
std::expected<Ref, ErrVal> to_py_depth(const Value& v, int depth) {
  if (depth > kMaxDepth) return std::unexpected(plain("value too deep or cyclic"));
  switch (v.kind()) {
    case ValueKind::Int: return made(PyLong_FromLongLong(v.as_int()));
    case ValueKind::Float: return made(PyFloat_FromDouble(v.as_float()));
    case ValueKind::Bool: return made(PyBool_FromLong(v.as_bool()));
    case ValueKind::Str: {
      std::string_view s = v.str_view();
      return made(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    case ValueKind::List: return list_to_py(v, depth);
    case ValueKind::Map: return map_to_py(v, depth);
    // The Ref owns a reference, so None's count must be raised first.
    case ValueKind::None: Py_INCREF(Py_None); return Ref(Py_None);
    case ValueKind::Py: {
      PyObject* o = object_of(v);
      Py_INCREF(o);
      return Ref(o);
    }
    case ValueKind::Struct:
    case ValueKind::Err:
    case ValueKind::Func:
    case ValueKind::Module:
    case ValueKind::Handle:
    case ValueKind::Tuple:
    case ValueKind::Unit: break;
  }
  return std::unexpected(plain(fmt::format("cannot pass {} to python", render(v))));
}

void init(std::optional<std::string_view> venv) {
  start(venv);
}

// The dotted name is made into a str first; a failure at either step becomes the error value.
PyResult import_module(std::string_view dotted) {
  Gil gil;
  Ref name(PyUnicode_FromStringAndSize(dotted.data(), static_cast<Py_ssize_t>(dotted.size())));
  if (name == nullptr) return failed();
  return wrap(PyImport_Import(name.get()));
}

// sys.stdlib_module_names is looked up as a borrowed reference. A missing attribute, a failed str,
// or a failed membership test clears the error and answers false.
bool is_stdlib(std::string_view name) {
  Gil gil;
  PyObject* names = PySys_GetObject("stdlib_module_names");
  Ref text(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  int found = names != nullptr && text != nullptr ? PySet_Contains(names, text.get()) : -1;
  if (found < 0) PyErr_Clear();
  return found == 1;
}

Value py_none() {
  Gil gil;
  Py_INCREF(Py_None);
  return py_value(Py_None);
}

// Converts from depth 0 and gives the new reference to py_value.
PyResult to_py_handle(const Value& v) {
  Gil gil;
  auto o = to_py_depth(v, 0);
  if (!o) return std::unexpected(std::move(o.error()));
  return py_value(o->release());
}

namespace {

// Positional arguments converted for a vectorcall, after one leading slot: self for a
// method call, else free for the callee to use. Destroy it with the GIL held.
class VecArgs {
 public:
  // Slot 0 holds self or nullptr and is not owned, so the destructor releases only the slots from
  // 1 on, which hold the converted arguments.
  explicit VecArgs(PyObject* self) { push(self); }
  ~VecArgs() {
    for (size_t i = 1; i < n_; ++i) Py_DECREF(data()[i]);
  }
  VecArgs(const VecArgs&) = delete;
  VecArgs& operator=(const VecArgs&) = delete;

  // Converts the values in order; the first failure ends it.
  std::optional<ErrVal> add(std::span<const Value> args) {
    for (const Value& a : args) {
      auto o = to_py_depth(a, 0);
      if (!o) return std::move(o.error());
      push(o->release());
    }
    return std::nullopt;
  }
  // Once big_ has been filled it holds every slot, so it takes over from small_.
  PyObject* const* data() const { return big_.empty() ? small_.data() : big_.data(); }
  size_t size() const { return n_; }

 private:
  // The first 8 pointers go into small_. The ninth (self plus 8 arguments) copies all 8 into big_
  // and appends to it, and every later push appends to big_.
  void push(PyObject* o) {
    if (n_ < small_.size() && big_.empty()) {
      small_[n_++] = o;
      return;
    }
    if (big_.empty()) big_.assign(small_.begin(), small_.end());
    big_.push_back(o);
    ++n_;
  }
  std::array<PyObject*, 8> small_{};
  std::vector<PyObject*> big_;
  size_t n_ = 0;
};

// fn(args..., **kwargs) through a tuple and a dict, in which a repeated name keeps the
// later value.
PyResult call_with_dict(PyObject* fn, std::span<const Value> args,
                        std::span<const PyKwarg> kwargs) {
  // PyTuple_SET_ITEM takes over each converted argument. PyDict_SetItem replaces an existing key,
  // which is why a repeated keyword name keeps its later value.
  Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (tuple == nullptr) return failed();
  for (size_t i = 0; i < args.size(); ++i) {
    auto a = to_py_depth(args[i], 0);
    if (!a) return std::unexpected(std::move(a.error()));
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), a->release());
  }
  Ref kw;
  if (!kwargs.empty()) {
    kw.reset(PyDict_New());
    if (kw == nullptr) return failed();
    for (const PyKwarg& k : kwargs) {
      auto a = to_py_depth(k.value, 0);
      if (!a) return std::unexpected(std::move(a.error()));
      PyObject* name = name_of(k.name);
      if (name == nullptr || PyDict_SetItem(kw.get(), name, a->get()) != 0) return failed();
    }
  }
  return wrap(PyObject_Call(fn, tuple.get(), kw.get()));
}

}  // namespace

// Keyword arguments force the tuple-and-dict path. Otherwise the arguments start after slot 0, and
// PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite that slot for a moment, for instance to
// put self in front. The count leaves out slot 0.
PyResult call(const Value& callee, std::span<const Value> args, std::span<const PyKwarg> kwargs) {
  Gil gil;
  PyObject* fn = object_of(callee);
  if (fn == nullptr) return not_py();
  if (!kwargs.empty()) return call_with_dict(fn, args, kwargs);
  VecArgs argv(nullptr);
  if (auto err = argv.add(args)) return std::unexpected(std::move(*err));
  return wrap(PyObject_Vectorcall(fn, argv.data() + 1,
                                  (argv.size() - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// With keyword arguments the bound attribute is fetched and called through the dict path. Without
// them, slot 0 holds the object itself and serves as self for PyObject_VectorcallMethod.
PyResult call_method(const Value& obj, Symbol name, std::span<const Value> args,
                     std::span<const PyKwarg> kwargs) {
  Gil gil;
  PyObject* o = object_of(obj);
  if (o == nullptr) return not_py();
  PyObject* n = name_of(name);
  if (n == nullptr) return failed();
  if (!kwargs.empty()) {
    Ref fn(PyObject_GetAttr(o, n));
    if (fn == nullptr) return failed();
    return call_with_dict(fn.get(), args, kwargs);
  }
  VecArgs argv(o);
  if (auto err = argv.add(args)) {
    // The method is looked up before its arguments are converted: its error comes first.
    Ref fn(PyObject_GetAttr(o, n));
    if (fn == nullptr) return failed();
    return std::unexpected(std::move(*err));
  }
  // Looks the method up and calls it without making a bound method.
  return wrap(PyObject_VectorcallMethod(n, argv.data(), argv.size(), nullptr));
}

PyResult getattr(const Value& obj, Symbol name) {
  Gil gil;
  PyObject* o = object_of(obj);
  if (o == nullptr) return not_py();
  PyObject* n = name_of(name);
  if (n == nullptr) return failed();
  return wrap(PyObject_GetAttr(o, n));
}

// The value is converted before the name, so a conversion error is reported ahead of any attribute
// error.
PyDone setattr(const Value& obj, Symbol name, const Value& v) {
  Gil gil;
  PyObject* o = object_of(obj);
  if (o == nullptr) return not_py();
  auto val = to_py_depth(v, 0);
  if (!val) return std::unexpected(std::move(val.error()));
  PyObject* n = name_of(name);
  if (n == nullptr || PyObject_SetAttr(o, n, val->get()) != 0) return failed();
  return {};
}

PyResult index(const Value& obj, const Value& key) {
  Gil gil;
  PyObject* o = object_of(obj);
  if (o == nullptr) return not_py();
  auto k = to_py_depth(key, 0);
  if (!k) return std::unexpected(std::move(k.error()));
  return wrap(PyObject_GetItem(o, k->get()));
}

PyDone setitem(const Value& obj, const Value& key, const Value& v) {
  Gil gil;
  PyObject* o = object_of(obj);
  if (o == nullptr) return not_py();
  auto k = to_py_depth(key, 0);
  if (!k) return std::unexpected(std::move(k.error()));
  auto val = to_py_depth(v, 0);
  if (!val) return std::unexpected(std::move(val.error()));
  if (PyObject_SetItem(o, k->get(), val->get()) != 0) return failed();
  return {};
}

// Both operands are converted to Python, so a plain kelda value may stand on either side of a py
// value. && and || have no Python counterpart here and are refused.
PyResult binop(BinOp op, const Value& left, const Value& right) {
  Gil gil;
  auto l = to_py_depth(left, 0);
  if (!l) return std::unexpected(std::move(l.error()));
  auto r = to_py_depth(right, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  PyObject* a = l->get();
  PyObject* b = r->get();
  switch (op) {
    case BinOp::Add: return wrap(PyNumber_Add(a, b));
    case BinOp::Sub: return wrap(PyNumber_Subtract(a, b));
    case BinOp::Mul: return wrap(PyNumber_Multiply(a, b));
    case BinOp::Div: return wrap(PyNumber_TrueDivide(a, b));
    case BinOp::Rem: return wrap(PyNumber_Remainder(a, b));
    case BinOp::MatMul: return wrap(PyNumber_MatrixMultiply(a, b));
    case BinOp::Eq: return wrap(PyObject_RichCompare(a, b, Py_EQ));
    case BinOp::Ne: return wrap(PyObject_RichCompare(a, b, Py_NE));
    case BinOp::Lt: return wrap(PyObject_RichCompare(a, b, Py_LT));
    case BinOp::Le: return wrap(PyObject_RichCompare(a, b, Py_LE));
    case BinOp::Gt: return wrap(PyObject_RichCompare(a, b, Py_GT));
    case BinOp::Ge: return wrap(PyObject_RichCompare(a, b, Py_GE));
    case BinOp::And:
    case BinOp::Or: break;
  }
  return std::unexpected(plain("&& and || need bool, not py"));
}

PyResult iter(const Value& obj) {
  Gil gil;
  PyObject* o = object_of(obj);
  if (o == nullptr) return not_py();
  return wrap(PyObject_GetIter(o));
}

// There are three outcomes: an item, none when the iterator is exhausted, or an error. An object
// that is not an iterator but has __next__ is called directly, and a StopIteration it raises,
// subclasses included, is cleared so that it also means exhausted.
std::expected<std::optional<Value>, ErrVal> next(const Value& it) {
  Gil gil;
  PyObject* o = object_of(it);
  if (o == nullptr) return not_py();
  PyObject* item = nullptr;
  if (PyIter_Check(o)) {
    item = PyIter_Next(o);  // clears StopIteration and its subclasses
  } else {
    item = PyObject_CallMethod(o, "__next__", nullptr);
    if (item == nullptr && PyErr_ExceptionMatches(PyExc_StopIteration)) PyErr_Clear();
  }
  if (item != nullptr) return py_value(item);
  if (PyErr_Occurred()) return failed();
  return std::nullopt;
}

PyDone enter(const Value& cm) {
  Gil gil;
  PyObject* o = object_of(cm);
  if (o == nullptr) return not_py();
  Ref r(PyObject_CallMethod(o, "__enter__", nullptr));
  if (r == nullptr) return failed();
  return {};
}

// Without an error this calls __exit__(None, None, None). With one, it builds an instance of the
// class from kelda_error holding the message and passes the class, that instance and no traceback.
// A true result means the context manager suppresses the error.
std::expected<bool, ErrVal> exit(const Value& cm, std::optional<std::string_view> err_msg) {
  Gil gil;
  PyObject* o = object_of(cm);
  if (o == nullptr) return not_py();
  Ref r;
  if (!err_msg) {
    r.reset(PyObject_CallMethod(o, "__exit__", "OOO", Py_None, Py_None, Py_None));
  } else {
    PyObject* cls = kelda_error();
    if (cls == nullptr) return failed();
    Ref msg(PyUnicode_FromStringAndSize(err_msg->data(), static_cast<Py_ssize_t>(err_msg->size())));
    if (msg == nullptr) return failed();
    Ref err(PyObject_CallOneArg(cls, msg.get()));
    if (err == nullptr) return failed();
    r.reset(PyObject_CallMethod(o, "__exit__", "OOO", cls, err.get(), Py_None));
  }
  if (r == nullptr) return failed();
  int t = PyObject_IsTrue(r.get());
  if (t < 0) return failed();
  return t == 1;
}

// known_scalar is tried before the GIL is taken, so it must answer without calling into Python.
PyResult scalar(PyScalar kind, const Value& obj) {
  if (obj.is(ValueKind::Py)) {
    if (auto v = known_scalar(kind, obj)) return std::move(*v);
  }
  Gil gil;
  PyObject* o = object_of(obj);
  if (o == nullptr) return not_py();
  return scalar_of(kind, o);
}

// The List shape accepts any iterable and converts each element as a scalar; the first element
// that fails ends it. For ints, [1, "a"] fails on "a" with the TypeError from PyLong_AsLong.
PyResult extract(const ConvTarget& target, const Value& obj) {
  if (target.shape == ConvTarget::Shape::Scalar && obj.is(ValueKind::Py)) {
    if (auto v = known_scalar(target.elem, obj)) return std::move(*v);
  }
  Gil gil;
  PyObject* o = object_of(obj);
  if (o == nullptr) return not_py();
  switch (target.shape) {
    case ConvTarget::Shape::Scalar: return scalar_of(target.elem, o);
    case ConvTarget::Shape::List: {
      Ref it(PyObject_GetIter(o));
      if (it == nullptr) return failed();
      std::vector<Value> items;
      // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
      // loop tells the two apart.
      while (Ref item{PyIter_Next(it.get())}) {
        auto v = scalar_of(target.elem, item.get());
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      if (PyErr_Occurred()) return failed();
      return Value::list(std::move(items));
    }
    case ConvTarget::Shape::Unsupported: break;
  }
  return std::unexpected(plain(fmt::format("cannot convert py to {}", target.text)));
}

// A value with no Python object behind it is rendered as kelda shows it.
std::string display(const Value& obj) {
  PyObject* o = object_of(obj);
  return o != nullptr ? display_object(o) : render(obj);
}

}  // namespace kelda::bridge
