#pragma once
// The checks of the GUI test programs, which run an event loop of their own instead of gtest:
// each failed check prints a "FAIL:" line (the test's failure pattern) and is counted.

#include <iostream>
#include <string>

namespace quenlix::test {

inline int failures = 0;

inline void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::cerr << "FAIL: " << what << "\n";
  }
}

}  // namespace quenlix::test
