/*
 * Parses, prints and orders semantic versions. parse_semver cuts the text from the back, build
 * metadata first, then the pre-release, and last the three numbers, refusing the whole text at the
 * first part that breaks the rules. compare_semver relies on what parsing guarantees, namely
 * non-empty identifiers and numeric ones without leading zeros, so a SemVer filled in by hand must
 * keep to the same rules.
 */
#include "framework/update/update_version.h"

#include <algorithm>
#include <tuple>

namespace quenlix::framework {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty text as well, so callers rule that out themselves.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// A numeric part: digits only, no leading zero (except "0" itself), fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. After 1844674407370955161 a final 5
    // gives the largest 64-bit number and passes; a final 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
bool split_identifiers(std::string_view s, std::vector<std::string>& out) {
  // Each round takes the text up to the next dot, or the rest. "rc..1" and "rc." both fail on an
  // empty identifier; `out` then keeps those already found.
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the larger; no overflow for long ones.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // At equal length, character order is numeric order.
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.size() > kMaxVersionLength) return std::nullopt;
  if (text.starts_with('v')) text.remove_prefix(1);
  SemVer v;
  // Build metadata goes first because it may contain "-": in "1.0.0+a-b" there is no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    std::vector<std::string> build;
    // Split only to check the identifiers; the build text is stored whole, and leading zeros are
    // allowed in it.
    if (!split_identifiers(text.substr(plus + 1), build)) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  // The first dash starts the pre-release and later ones belong to it: "1.0.0-rc-1" has the single
  // identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    if (!split_identifiers(text.substr(dash + 1), v.pre)) return std::nullopt;
    for (const std::string& id : v.pre) {
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;  // "01"
    }
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  // A release sorts after its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The first differing identifier decides: rc.9 sorts before rc.10, and rc.1 before rc.x.
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

}  // namespace quenlix::framework
