// The time module: the clock, sleeping under a context, calendar parts and the
// duration constants (int nanoseconds). Declared, not built yet.
#include "stdlib/table.h"

namespace kelda::stdlib {

ModuleTable time_table() {
  Type i = ty_int();
  auto int_ = [] { return type_name("int"); };
  return {
      "time",
      {
          func("now", {}, {i}),
          func("clock", {}, {i}),
          func("sleep", {named("Ctx"), i}, {err_opt()}),
          func("parts", {i}, {named("Parts")}),
          constant("nanosecond", i),
          constant("microsecond", i),
          constant("millisecond", i),
          constant("second", i),
          constant("minute", i),
          constant("hour", i),
      },
      {{Symbol("Parts"),
        {field("year", int_()), field("month", int_()), field("day", int_()), field("hour", int_()),
         field("minute", int_()), field("second", int_())}}},
      {},
  };
}

}  // namespace kelda::stdlib
