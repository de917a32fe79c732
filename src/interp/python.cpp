#include "interp/python.h"

#include <atomic>

namespace kelda {
namespace {

std::atomic<const PyBridge*> g_bridge{nullptr};

}  // namespace

void set_py_bridge(const PyBridge* bridge) {
  g_bridge.store(bridge, std::memory_order_release);
}

const PyBridge* py_bridge() {
  return g_bridge.load(std::memory_order_acquire);
}

}  // namespace kelda
