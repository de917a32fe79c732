// `kd FILE ARGS...`: the runner, the same operation as `kelda run FILE ARGS...`.
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args{"run"};
  args.insert(args.end(), argv + 1, argv + argc);
  return kelda::kelda_main(std::move(args));
}
