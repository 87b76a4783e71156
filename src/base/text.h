#pragma once
// Small text helpers shared by the parsers of outside input (adb output, settings files).

#include <string>
#include <string_view>
#include <vector>

namespace quenlix {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// Without leading and trailing ASCII white space (space, tab, CR, LF, FF, VT).
std::string_view trim(std::string_view text);

// The lines of a text split at LF, each without its LF and a CR before it; a last line break
// gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// The text after any number of leading UTF-8 byte-order marks.
std::string_view skip_boms(std::string_view text);

}  // namespace quenlix
