// The cost of an idle link pass (adb present, no phone) against running "adb devices" alone,
// and the process's resident memory over many passes. Not a test: it prints.
// Usage: link_pass_bench ADB [timed runs] [passes for the memory check]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "linker/adb.h"
#include "linker/link_context.h"
#include "linker/link_pass.h"
#include "linker/shared.h"

using namespace quenlix;
using Clock = std::chrono::steady_clock;

namespace {

long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

template <typename F>
double mean_ms(int runs, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADB [runs] [passes]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path adb = std::filesystem::absolute(argv[1]);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const int passes = argc > 3 ? std::atoi(argv[3]) : 10'000;

  // A private home: no older helper, no slots, nothing of the user's touched. adb is found
  // through PATH, which holds only its folder.
  char tmpl[] = "/tmp/quenlix-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  for (const char* sub : {"data", "config", "run"}) std::filesystem::create_directories(root / sub);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("PATH", adb.parent_path().c_str(), 1);

  auto shared = Shared::create(root / "data" / "Quenlix");
  LinkContext context;
  const std::filesystem::path slots = root / "data" / "Quenlix" / "phones.json";
  link_tick(*shared, context, slots);  // starts adb's server, finds adb
  (void)run_adb(adb, {"devices"});

  const double devices = mean_ms(runs, [&] { (void)run_adb(adb, {"devices"}); });
  const double pass = mean_ms(runs, [&] { link_tick(*shared, context, slots); });
  std::printf("adb devices alone: %.3f ms\nidle link pass:    %.3f ms\nratio:             %.3f\n",
              devices, pass, pass / devices);

  const long before = resident_kib();
  for (int i = 0; i < passes; ++i) link_tick(*shared, context, slots);
  const long after = resident_kib();
  std::printf("resident memory: %ld KiB before, %ld KiB after %d more passes (%+ld KiB)\n", before,
              after, passes, after - before);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
