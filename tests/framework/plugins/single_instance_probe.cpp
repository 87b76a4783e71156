// A stand-in application for the single-instance tests: single_instance_probe <identifier>
// [args...]. The first copy prints "first" and then one line per later launch:
// "launch <JSON of its argument list> <its working folder>". A later launch prints
// "handed-over" and ends with 0; a failure prints "error: <text>" and ends with 2.
#include <QCoreApplication>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "framework/single_instance.h"

using namespace quenlix;
using namespace quenlix::framework;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  SecondLaunch self;
  for (int i = 0; i < argc; ++i) self.args.push_back(argv[i]);
  self.cwd = std::filesystem::current_path().string();
  auto claim = claim_single_instance(argv[1], self);
  if (!claim) {
    std::cout << "error: " << claim.error() << std::endl;
    return 2;
  }
  if (!claim->first) {
    std::cout << "handed-over" << std::endl;
    return 0;
  }
  QCoreApplication app(argc, argv);
  Status listening = claim->first->listen([](SecondLaunch launch) {
    std::cout << "launch " << nlohmann::json(launch.args).dump() << " " << launch.cwd << std::endl;
  });
  if (!listening) {
    std::cout << "error: " << listening.error() << std::endl;
    return 2;
  }
  std::cout << "first" << std::endl;
  return app.exec();
}
