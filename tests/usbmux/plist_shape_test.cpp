/*
 * Checks the verdict plist_shape gives on raw property-list bytes, XML and binary, with no socket
 * involved. Inputs come from the fake service's builders, from xml_nested, or from binary, which
 * assembles objects by hand so that with_byte can then damage a single byte of the table or
 * trailer. A table pairs these inputs with expected verdicts for one parameterised test, and a
 * separate test bounds the time taken on extreme nesting and sharing.
 */
#include "usbmux/plist_shape.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "usbmux/fake_usbmuxd.h"

namespace quenlix::usbmux {
namespace {

using testing::deep_binary_plist;
using testing::device_xml;
using testing::plist_payload;
using testing::shared_ladder_plist;
using namespace std::string_literals;

// A binary list from its objects, with one-byte offsets and references; tests may then spoil
// the trailer (its 32 bytes end the list) through with_byte.
std::string binary(const std::vector<std::string>& objects, std::uint64_t top = 0) {
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  for (const std::string& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const std::size_t table = out.size();
  // An offset must stay below 256 or the cast drops its high bits. For kTwoObjects the objects
  // start at 8 and 10 and the table at 11.
  for (std::size_t at : offsets) out.push_back(static_cast<char>(at));
  out.append(6, '\0');
  out.push_back(1);
  out.push_back(1);
  // Big-endian, as the format requires. Counted back from the end, the table position fills bytes
  // 1 to 8, the top index 9 to 16 and the object count 17 to 24; the reference size is at 25, the
  // offset size at 26 and the table's last entry at 33. The with_byte cases depend on these
  // places.
  for (std::uint64_t v : {static_cast<std::uint64_t>(objects.size()), top,
                          static_cast<std::uint64_t>(table)}) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
  return out;
}

std::string xml_nested(std::size_t levels) {
  std::string body = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DeviceList</key>";
  // The innermost array is written regardless, so levels must be at least 1: 3 gives two opening
  // tags, the empty array and two closing tags.
  for (std::size_t i = 1; i < levels; ++i) body += "<array>";
  body += "<array/>";
  for (std::size_t i = 1; i < levels; ++i) body += "</array>";
  return body + "</dict></plist>";
}

// from_end counts from 1, the last byte, and must not exceed the size. The bytes are a copy, so
// the shared kTwoObjects stays intact.
std::string with_byte(std::string bytes, std::size_t from_end, char value) {
  bytes[bytes.size() - from_end] = value;
  return bytes;
}

struct ShapeCase {
  std::string name;
  std::string bytes;
  PlistShape shape;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ShapeCase's namespace;
// failures then show the name, not a dump of the struct.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class PlistShapeCases : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(PlistShapeCases, Judged) {
  EXPECT_EQ(plist_shape(GetParam().bytes), GetParam().shape);
}

const std::string kList = "<key>DeviceList</key><array>" + device_xml(7, "A1") +
                          device_xml(9, "B2") + "</array>";
// The dictionary is level 1 and the arrays below it levels 2 onwards.
constexpr std::size_t kArraysAtTheLimit = kMaxPlistDepth - 1;
// A list whose last offset (the second byte of the table) points past the object area.
const std::string kTwoObjects = binary({"\xA1\x01", "\x08"});

// Literals containing a zero byte need the s suffix, or the string would end there. In
// count_past_the_area, AF takes its count from the integer 10 40, so 64 references are claimed
// where one byte is left. Names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, PlistShapeCases,
    ::testing::Values(
        ShapeCase{"device_list_xml", plist_payload(kList, false), PlistShape::Fine},
        ShapeCase{"device_list_binary", plist_payload(kList, true), PlistShape::Fine},
        ShapeCase{"binary_at_the_limit", deep_binary_plist(kArraysAtTheLimit), PlistShape::Fine},
        ShapeCase{"binary_one_past", deep_binary_plist(kArraysAtTheLimit + 1),
                  PlistShape::TooDeep},
        ShapeCase{"binary_100000_deep", deep_binary_plist(100000), PlistShape::TooDeep},
        ShapeCase{"xml_at_the_limit", xml_nested(kArraysAtTheLimit), PlistShape::Fine},
        ShapeCase{"xml_one_past", xml_nested(kArraysAtTheLimit + 1), PlistShape::TooDeep},
        ShapeCase{"xml_tags_in_comments_and_text",
                  "<plist><!-- <array><array><array> --><dict><key>a&lt;b</key><string>"
                  "<![CDATA[<array><array>]]></string></dict></plist>",
                  PlistShape::Fine},
        ShapeCase{"array_holding_itself", binary({"\xA1\x00"s}), PlistShape::TooDeep},
        ShapeCase{"two_arrays_holding_each_other", binary({"\xA1\x01"s, "\xA1\x00"s}),
                  PlistShape::TooDeep},
        ShapeCase{"shared_ladder_small", shared_ladder_plist(10), PlistShape::Fine},
        ShapeCase{"shared_ladder_24", shared_ladder_plist(24), PlistShape::TooBig},
        ShapeCase{"reference_past_the_table", binary({"\xA1\x05"}), PlistShape::Malformed},
        ShapeCase{"top_past_the_table", binary({"\xA0"}, 1), PlistShape::Malformed},
        ShapeCase{"offset_into_the_table", with_byte(kTwoObjects, 33, 0x7F),
                  PlistShape::Malformed},
        ShapeCase{"count_past_the_area", binary({"\xAF\x10\x40\x00"s}), PlistShape::Malformed},
        ShapeCase{"count_without_its_integer", binary({"\xAF"}), PlistShape::Malformed},
        ShapeCase{"no_objects", with_byte(binary({"\xA0"}), 17, 0), PlistShape::Malformed},
        ShapeCase{"object_count_past_the_trailer", with_byte(binary({"\xA0"}), 21, 0x10),
                  PlistShape::Malformed},
        ShapeCase{"offset_size_zero", with_byte(binary({"\xA0"}), 26, 0), PlistShape::Malformed},
        ShapeCase{"reference_size_nine", with_byte(binary({"\xA0"}), 25, 9),
                  PlistShape::Malformed},
        ShapeCase{"trailer_cut_short", std::string("bplist00\xA0", 9), PlistShape::Malformed}),
    [](const auto& info) { return info.param.name; });

TEST(PlistShape, DeepAndSharedListsAreJudgedQuickly) {
  // The clock also covers building the inputs.
  const auto start = std::chrono::steady_clock::now();
  // Copying out every shared value would mean 2^30, about a billion, so the verdict has to come
  // without a full expansion.
  EXPECT_EQ(plist_shape(shared_ladder_plist(30)), PlistShape::TooBig);
  EXPECT_EQ(plist_shape(xml_nested(60000)), PlistShape::TooDeep);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace quenlix::usbmux
