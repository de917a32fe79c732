// The interpreter's fixed vocabulary as interned symbols, made once per process, so
// that type names, builtins and methods are recognised by comparing integers.
#pragma once

#include "support/symbol.h"

namespace kelda {

struct Names {
  Symbol int_{"int"}, float_{"float"}, bool_{"bool"}, str_{"str"}, error{"error"}, py{"py"};
  Symbol underscore{"_"}, fn{"fn"};
  // builtins
  Symbol print{"print"}, printf{"printf"}, sprintf{"sprintf"}, len{"len"}, charcode{"charcode"},
      char_{"char"}, append{"append"}, clone{"clone"};
  // error members
  Symbol new_{"new"}, wrap{"wrap"}, msg{"msg"}, origin{"origin"}, pytype{"pytype"},
      traceback{"traceback"}, cause{"cause"};
  // string methods
  Symbol trim{"trim"}, split{"split"}, index{"index"}, lines{"lines"}, chars{"chars"},
      fields{"fields"}, repeat{"repeat"}, replace{"replace"}, to_upper{"to_upper"},
      to_lower{"to_lower"}, contains{"contains"}, has_prefix{"has_prefix"},
      has_suffix{"has_suffix"}, trim_prefix{"trim_prefix"}, trim_suffix{"trim_suffix"};
  // list methods
  Symbol map{"map"}, each{"each"}, filter{"filter"}, sum{"sum"}, join{"join"}, sorted{"sorted"},
      sorted_by{"sorted_by"};
  // map methods
  Symbol has{"has"}, keys{"keys"}, values{"values"}, delete_{"delete"};
};

inline const Names& names() {
  static const Names n;
  return n;
}

}  // namespace kelda
