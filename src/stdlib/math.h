// The math module: numeric functions over ints and floats (never mixed) and the
// constants e and pi. Every result is a plain value; domain errors follow IEEE.
#pragma once

#include <span>

#include "interp/interp.h"

namespace kelda::stdlib {

Ev math_call(Interp& in, Symbol member, std::span<Value> args);
Ev math_constant(Interp& in, Symbol member);

}  // namespace kelda::stdlib
