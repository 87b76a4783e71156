/*
 * Looks up page files by exact path and decides, from label patterns, whether a window may call a
 * command; a command with no entry is refused.
 */
#include "framework/context.h"

#include <algorithm>

namespace quenlix::framework {

const Asset* AssetTable::find(std::string_view path) const {
  auto it = std::find_if(assets.begin(), assets.end(),
                         [&](const Asset& a) { return a.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: enough for "*" and "?" and linear in practice.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      // A mismatch after a star returns here: the star takes one more character and matching
      // resumes behind it. With "m*n" and "mann" the first n matches too early, so the star grows
      // from "a" to "an" and the last n fits.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool PermissionTable::allows(std::string_view command, std::string_view window_label) const {
  auto it = allowed.find(std::string(command));
  if (it == allowed.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& pattern) { return label_matches(pattern, window_label); });
}

}  // namespace quenlix::framework
