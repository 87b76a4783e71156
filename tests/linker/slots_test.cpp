#include "linker/slots.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quenlix {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

std::vector<PhoneSlot> load_text(const std::string& text) {
  TempDir dir;
  write_text(dir / kPhonesFileName, text);
  return load_phone_slots(dir / kPhonesFileName);
}

// A bad member is dropped alone, but a bad document gives no slots at all. 2.0 and 2e0 are refused
// although their value is whole, and so is -0. Byte-order marks and white space in front are
// skipped, even three marks in a row, while half a mark or anything after the closing brace spoils
// the whole file.
TEST(PhoneSlots, LoadKeepsOnlyPlainIntegersBelowEight) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    std::vector<PhoneSlot> slots;
  } cases[] = {
      {R"({"a":8,"b":-1,"c":2.0,"d":null,"e":"2","f":7})", {{"f", 7}}},
      {R"({"x":2e0,"y":-0,"z":true,"w":[1],"v":{"s":1},"u":0})", {{"u", 0}}},
      {R"({"b":1,"a":3})", {{"a", 3}, {"b", 1}}},  // members in byte order of their names
      {R"({"abc":1,"Abc":2,"9x":0})", {{"9x", 0}, {"Abc", 2}, {"abc", 1}}},
      {R"({"same":1,"other":1})", {{"other", 1}, {"same", 1}}},  // a hand-made clash stays
      {bom + R"({"s":3})", {{"s", 3}}},
      {bom + bom + bom + " \n{\"s\":3}\r\n", {{"s", 3}}},
      {"\t{ \"s\" : 3 }  ", {{"s", 3}}},
      {"{}", {}},
      {"[1,2]", {}},
      {"3", {}},
      {"\"text\"", {}},
      {"{\"s\":3", {}},
      {"{\"s\":3} {}", {}},
      {"{\"s\":3}x", {}},
      {"", {}},
      {bom, {}},
      {"{\"s\xff\":3}", {}},  // not UTF-8
      {"\xEF\xBB{\"s\":3}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(load_text(c.text), c.slots) << c.text;
}

// A file of 200,000 members (about 3 MB, which a broken writer or a hand edit can leave) loads
// in one go over the members: a load that searched the list for every member took minutes.
TEST(PhoneSlots, AHugeFileLoadsInOnePassWithTheSameRules) {
  constexpr int kMembers = 200'000;
  std::string text = "{";
  std::vector<PhoneSlot> expected;
  for (int i = 0; i < kMembers; ++i) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "S%06d", i);
    // Every fifth member is unusable: 8, a fraction, a text, a negative number.
    const char* bad[] = {"8", "2.0", "\"2\"", "-1"};
    const int slot = i % 8;
    const bool usable = i % 5 != 0;
    if (i > 0) text += ",";
    text += std::string("\"") + serial + "\":" + (usable ? std::to_string(slot) : bad[i % 4]);
    if (usable) expected.push_back({serial, static_cast<std::uint8_t>(slot)});
  }
  text += "}";
  TempDir dir;
  write_text(dir / kPhonesFileName, text);

  const auto start = std::chrono::steady_clock::now();
  const std::vector<PhoneSlot> slots = load_phone_slots(dir / kPhonesFileName);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(slots, expected);
  // Well under what a search per member needs even in a fast build (about a minute), and well
  // over what one pass needs under the sanitizers on a busy machine (about a second).
  EXPECT_LT(took, std::chrono::seconds(10)) << std::chrono::duration<double>(took).count();
}

TEST(PhoneSlots, MissingFileGivesNoSlots) {
  TempDir dir;
  EXPECT_TRUE(load_phone_slots(dir / kPhonesFileName).empty());
  EXPECT_TRUE(load_phone_slots(dir.path()).empty());  // a folder
}

// With only slot 3 in use, a new serial is offered 0. Once 0 is recorded, the next one is offered
// 1.
TEST(PhoneSlots, SlotForReusesTheSerialsSlotElseTheSmallestFree) {
  std::vector<PhoneSlot> slots = {{"old", 3}};
  EXPECT_EQ(slot_for(slots, "old"), 3);
  EXPECT_EQ(slot_for(slots, "OLD"), 0);  // byte for byte
  EXPECT_EQ(slot_for(slots, "new"), 0);
  EXPECT_EQ(slots.size(), 1u);  // asking changes nothing
  EXPECT_TRUE(add_phone_slot(slots, "new", 0));
  EXPECT_EQ(slot_for(slots, "next"), 1);
  // A serial that already has a slot is refused, so its 0 stays and 5 is not stored.
  EXPECT_FALSE(add_phone_slot(slots, "new", 5));
  EXPECT_EQ(slots, (std::vector<PhoneSlot>{{"old", 3}, {"new", 0}}));
}

// Slots 0 to 7 are handed out in order, then none is left. A serial already in the list still
// finds its slot when the list is full.
TEST(PhoneSlots, ANinthSerialGetsNoSlot) {
  std::vector<PhoneSlot> slots;
  for (int i = 0; i < 8; ++i) {
    const std::string serial = "phone" + std::to_string(i);
    const auto slot = slot_for(slots, serial);
    ASSERT_EQ(slot, i);
    ASSERT_TRUE(add_phone_slot(slots, serial, *slot));
  }
  EXPECT_EQ(slot_for(slots, "ninth"), std::nullopt);
  EXPECT_EQ(slot_for(slots, "phone7"), 7);
}

TEST(PhoneSlots, SaveWritesSortedCompactJsonThatLoadsBack) {
  TempDir dir;
  const auto path = dir / "sub" / "folder" / kPhonesFileName;  // folders made as needed
  const std::vector<PhoneSlot> slots = {
      {"zeta", 0}, {"Alpha", 1}, {"alpha", 2}, {"0first", 7}, {"\xC3\xA9t\xC3\xA9", 3}};
  ASSERT_TRUE(save_phone_slots(slots, path).ok());
  EXPECT_EQ(read_text(path),
            "{\"0first\":7,\"Alpha\":1,\"alpha\":2,\"zeta\":0,\"\xC3\xA9t\xC3\xA9\":3}");
  const std::vector<PhoneSlot> back = load_phone_slots(path);
  ASSERT_EQ(back.size(), slots.size());
  EXPECT_EQ(back.front(), (PhoneSlot{"0first", 7}));
}

// The old content is longer than the new, so leftover bytes would show in the comparison. The
// file's permissions must survive the save.
TEST(PhoneSlots, SaveReplacesAnUnusableFileAndKeepsItsMode) {
  TempDir dir;
  const auto path = dir / kPhonesFileName;
  write_text(path, "not json at all, and rather long too");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(save_phone_slots({{"s", 0}}, path).ok());
  EXPECT_EQ(read_text(path), "{\"s\":0}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The error is the file system's own text: the link pass puts it after the file's name.
TEST(PhoneSlots, SaveFailsWithTheFileSystemsText) {
  struct Case {
    const char* name;
    std::string in_the_way;  // made as a folder holding a file, relative to the test's folder
    std::string file;        // where the list is saved, relative to the test's folder
    const char* error;
  } cases[] = {
      {"a folder where the file goes", "phones.json", "phones.json", "Is a directory"},
      // A file where the folder should go (root ignores modes, not this).
      {"a file where the folder goes", "", "file/sub/phones.json", "Not a directory"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.in_the_way.empty()) {
      write_text(dir / "file", "x");
    } else {
      write_text(dir / c.in_the_way / "inside", "old");
    }
    const Status st = save_phone_slots({{"t", 1}}, dir / c.file);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error(), c.error) << c.name;
  }
}

// Slot s gives phone s + 1, camera port 8555 + 10 * s and a second port one below that. Slot 2 is
// phone 3 with 8575 and 8574, and the address uses the camera port.
TEST(PhoneSlots, PortRules) {
  struct Case {
    std::uint8_t slot, phone;
    std::uint16_t camera, second;
    const char* url;
  } cases[] = {
      {0, 1, 8555, 8554, "http://127.0.0.1:8555/"},
      {2, 3, 8575, 8574, "http://127.0.0.1:8575/"},
      {7, 8, 8625, 8624, "http://127.0.0.1:8625/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phone_number(c.slot), c.phone);
    EXPECT_EQ(camera_port(c.slot), c.camera);
    EXPECT_EQ(second_port(c.slot), c.second);
    EXPECT_EQ(link_url(c.slot), c.url);
  }
}

}  // namespace
}  // namespace quenlix
