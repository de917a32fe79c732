// What the checker proves about a program that the interpreter needs when it runs:
// facts no value shows by itself, such as the element type of an empty list. They are
// kept by node number beside the read-only tree, like the interpreter's own tables. An
// interpreter given none (the unchecked interactive session) goes by the values alone.
#pragma once

#include <cstdint>
#include <vector>

#include "syntax/ast.h"

namespace kelda {

class StaticFacts {
 public:
  // Whether a `.sum()` call's receiver is statically []float, so that an empty list
  // sums to the float 0.
  bool float_sum(const MethodCall& m) const {
    return m.id < float_sums_.size() && float_sums_[m.id] != 0;
  }
  void set_float_sum(const MethodCall& m) {
    if (m.id >= float_sums_.size()) float_sums_.resize(m.id + 1, 0);
    float_sums_[m.id] = 1;
  }

 private:
  std::vector<uint8_t> float_sums_;  // by MethodCall id
};

}  // namespace kelda
