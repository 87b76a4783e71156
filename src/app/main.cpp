// The process entry: everything happens in the shell's start-up.
#include <string>
#include <vector>

#include "bundler/bundle.h"
#include "lib/shell.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return quenlix::run(
      args, [] { return quenlix::bundle::build_context(quenlix::bundle::asset_table()); });
}
