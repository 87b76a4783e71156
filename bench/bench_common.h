#pragma once
// What both start-up programs report: the time from the launch (BENCH_T0, nanoseconds of the
// wall clock, set by the script just before it starts the program) to the page having loaded
// with its script run, and the proportional set size of the process and all its descendants
// (the engine's helper processes).

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace bench {

inline long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline double startup_ms() {
  const char* t0 = std::getenv("BENCH_T0");
  return t0 ? (now_ns() - std::atoll(t0)) / 1e6 : -1;
}

inline long pss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// This process and every descendant, by parent links in /proc.
inline long tree_pss_kb() {
  std::map<int, int> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      int ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(d);
  }
  std::set<int> tree{getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent) {
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  long total = 0;
  for (int pid : tree) total += pss_kb(pid);
  return total;
}

inline void report(double ms) {
  std::printf("startup_ms=%.1f pss_kb=%ld\n", ms, tree_pss_kb());
  std::fflush(stdout);
}

}  // namespace bench
