/*
 * Hands the arguments after the program name to kelda_main, whose result is the exit status.
 */
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  return kelda::kelda_main(std::vector<std::string>(argv + 1, argv + argc));
}
