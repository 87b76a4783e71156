#pragma once
// Semantic versions (semver.org 2.0.0) as the updater compares them: MAJOR.MINOR.PATCH, an
// optional pre-release after "-" and optional build metadata after "+". One leading "v"
// ("v1.2.3", as release tags are often written) is accepted and dropped; nothing else around
// the version is. Build metadata takes no part in the order.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlix::framework {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, in order
  std::string build;             // build metadata without its "+"; empty when there is none

  // The canonical text ("1.2.3-rc.1+build.5"), without any leading "v".
  std::string text() const;
};

// Longer texts are refused before they are looked at.
inline constexpr std::size_t kMaxVersionLength = 256;

std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first; a pre-release sorts before its release; pre-release identifiers
// compare one by one (numeric ones by value and below alphanumeric ones, which compare in
// ASCII order), and a shorter list that matches so far sorts first. Build metadata is ignored.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace quenlix::framework
