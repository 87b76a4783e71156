/*
 * Checks, repairs and cuts up text byte by byte, independent of the locale. sequence_length is the
 * one judge of well-formed UTF-8: is_utf8 stops where it gives 0, utf8_lossy puts a replacement
 * character there, and clip counts characters by it. trim, split_lines and skip_boms return views
 * into the caller's text, which must outlive them; the functions that build new text return their
 * own strings.
 */
#include "base/text.h"

#include <cstdio>

namespace quenlix {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t sequence_length(std::string_view s) {
  // b does not check its index, so the caller must pass a non-empty view, and cont must have
  // accepted an index above 0 before b reads it.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (s.size() < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (s.size() < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// How many bytes one replacement character stands for: the longest prefix of a sequence that
// could still have become valid (the "maximal subpart"), at least one byte.
size_t invalid_length(std::string_view s) {
  const unsigned char c = static_cast<unsigned char>(s[0]);
  const size_t want = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                      : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  // For E2 82 41 the result is 2: one replacement covers E2 82 and the 'A' survives. For the
  // surrogate ED A0 80 the second byte is refused, so each of the three bytes gets its own
  // replacement.
  if (want == 1 || s.size() < 2) return 1;
  const unsigned char d = static_cast<unsigned char>(s[1]);
  const bool second_ok = (d & 0xC0) == 0x80 && !(c == 0xE0 && d < 0xA0) &&
                         !(c == 0xED && d >= 0xA0) && !(c == 0xF0 && d < 0x90) &&
                         !(c == 0xF4 && d >= 0x90);
  if (!second_ok) return 1;
  size_t n = 2;
  while (n < want && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t n = sequence_length(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, n));
    } else {
      n = invalid_length(bytes);
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(n);
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t n = sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line: "a\n" gives one line, "a\n\nb" gives three, and empty text
  // gives none.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view skip_boms(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
  return text;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char hex[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned char>(text[++i]));
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string clip(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size(); ++count) {
    // Tested only while text remains, so text of exactly `limit` characters comes back whole: with
    // limit 3, "abc" is unchanged and "abcd" becomes "abc" plus the ellipsis, which is not counted
    // in the limit.
    if (count == limit) return std::string(text.substr(0, end)) + "\xE2\x80\xA6";  // …
    const std::size_t n = sequence_length(text.substr(end));
    // An ill-formed byte counts as one character, which also keeps the loop moving.
    end += n > 0 ? n : 1;
  }
  return std::string(text);
}

}  // namespace quenlix
