// The module's one entry point: the table the toolchain finds with dlsym after loading
// the bridge on first need.
#include "bridge/convert.h"

extern "C" __attribute__((visibility("default"))) const kelda::PyApi* kelda_py_api() {
  namespace b = kelda::bridge;
  static const kelda::PyApi api{
      .size = sizeof(kelda::PyApi),
      .init = b::init,
      .import_module = b::import_module,
      .is_stdlib = b::is_stdlib,
      .py_none = b::py_none,
      .to_py_handle = b::to_py_handle,
      .call = b::call,
      .getattr = b::getattr,
      .call_method = b::call_method,
      .setattr = b::setattr,
      .index = b::index,
      .setitem = b::setitem,
      .binop = b::binop,
      .iter = b::iter,
      .next = b::next,
      .enter = b::enter,
      .exit = b::exit,
      .scalar = b::scalar,
      .extract = b::extract,
      .display = b::display,
      .lease = b::lease,
  };
  return &api;
}
