#pragma once
// Small text helpers shared by the parsers of outside input (adb output, settings files) and
// by the texts that quote it.

#include <cstddef>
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

// The text with every control character written out visibly, so that it stays on one line and
// cannot steer a terminal: line feed, carriage return and tab as \n, \r and \t, the other
// C0 characters and DEL as \xHH, the C1 characters (U+0080 to U+009F) as \u0080 to \u009F.
// Everything else, invalid UTF-8 included, stays as it is.
std::string escape_controls(std::string_view text);

// How much of a text from outside (a peer, a download) an error text or log line quotes.
inline constexpr std::size_t kQuoteLimit = 200;

// At most `limit` characters of the text (code points; a byte that is no valid UTF-8 counts as
// one), followed by "…" when something was cut off. Never splits a character.
std::string clip(std::string_view text, std::size_t limit = kQuoteLimit);

}  // namespace quenlix
