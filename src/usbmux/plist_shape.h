#pragma once
// A look at a property list's bytes before the library reads them. The library's binary reader
// recurses once per level of nesting and trusts the object table, so a reply nested a hundred
// thousand deep would take the thread (and the application) down with it, and a few dozen
// containers that each hold the next one twice would take minutes and gigabytes to read. This walk holds its own stack and bounds every step.

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace quenlix::usbmux {

// Far beyond the few levels of any reply usbmuxd sends (a device's properties sit at level 4).
inline constexpr std::size_t kMaxPlistDepth = 32;

enum class PlistShape {
  Fine,        // the reader may have it (it still rejects what is malformed in other ways)
  Malformed,   // a binary list whose trailer, offset table or references do not hold together
  TooDeep,     // nested beyond the limit (a reference cycle is endless nesting)
  TooBig,      // shared containers that would spell out more values than any reply holds
};

// Binary form ("bplist00"): the trailer, the offset table, every container's references and
// the nesting from the top object, with at most `max_depth` values on any path from the top;
// a value shared by several containers counts once for each, as the reader copies it for each.
PlistShape binary_plist_shape(std::string_view bytes, std::size_t max_depth = kMaxPlistDepth);

// XML form: the nesting of its elements below <plist>, at most `max_depth` deep.
PlistShape xml_plist_shape(std::string_view bytes, std::size_t max_depth = kMaxPlistDepth);

// Either form, told apart as the reader does.
PlistShape plist_shape(std::string_view bytes, std::size_t max_depth = kMaxPlistDepth);

}  // namespace quenlix::usbmux
