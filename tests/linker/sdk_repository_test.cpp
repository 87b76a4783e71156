/*
 * Feeds hand-built XML text to the reader that picks one platform-tools archive out of an SDK
 * repository list, and compares either the chosen file name, size and SHA-1 or the exact error
 * text. The string builders nest: size, checksum and url go into an archive, archives into a
 * package, packages into a whole list. Two lower layers are also checked on their own, the rule
 * for acceptable file names and the XML parser. Everything happens in memory, and the tests share
 * nothing but constants and builders, so they can run in any order.
 */
#include "linker/sdk_repository.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlix {
namespace {

// A list shaped like Google's: prefixed root, licences, channels, more packages around.
std::string repository(const std::string& packages) {
  // The fixed part already lists another package with a linux archive and a SHA-1 of its own, so a
  // reader that ignored the package path would find build-tools even when `packages` is empty. The
  // raw string ends at the first closing parenthesis followed by a quote, so that pair must not
  // appear in the XML.
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<!-- generated -->
<sdk:sdk-repository xmlns:sdk="http://schemas.android.com/sdk/android/repo/repository2/03"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <license id="android-sdk-license" type="text">Terms &amp; &quot;conditions&quot;</license>
  <channel id="channel-0">stable</channel>
  <channel id="channel-3">canary</channel>
  <remotePackage path="build-tools;35.0.0">
    <archives><archive><complete><size>5</size>
      <checksum type="sha1">1111111111111111111111111111111111111111</checksum>
      <url>build-tools_r35-linux.zip</url></complete><host-os>linux</host-os></archive></archives>
  </remotePackage>
)" + packages +
         "</sdk:sdk-repository>\n";
}

// Both arguments go in unescaped, so a caller can pass markup or stray spaces and newlines. No
// host-arch element is written, which leaves the archive open to every processor.
std::string archive(const std::string& host, const std::string& complete) {
  return "<archive><complete>" + complete + "</complete><host-os>" + host + "</host-os></archive>";
}

// `size` and `url` are the text inside their elements, but `checksum` is whole markup. An empty
// size therefore gives an empty element, while an empty checksum gives no element at all, and
// several checksums can be passed joined together.
std::string complete(const std::string& size, const std::string& checksum, const std::string& url) {
  return "<size>" + size + "</size>" + checksum + "<url>" + url + "</url>";
}

std::string sha1_element(const std::string& hex, const std::string& type = "sha1") {
  return "<checksum type=\"" + type + "\">" + hex + "</checksum>";
}

// An empty `channel` leaves the channelRef element out instead of writing an empty reference,
// which is how the older list form is built.
std::string package(const std::string& channel, const std::string& archives) {
  return "<remotePackage path=\"platform-tools\"><revision><major>35</major></revision>"
         "<display-name>Android SDK Platform-Tools</display-name>" +
         (channel.empty() ? "" : "<channelRef ref=\"" + channel + "\"/>") + "<archives>" +
         archives + "</archives></remotePackage>\n";
}

// Forty digits, the length of a SHA-1 in hexadecimal. The second constant is the same value in
// capitals, so a test can tell whether the reader lowers the case.
const std::string kHex = "0123456789abcdef0123456789abcdef01234567";
const std::string kHexUpper = "0123456789ABCDEF0123456789ABCDEF01234567";

TEST(PlatformToolsArchive, TakesTheStableLinuxArchive) {
  // Placed first in the list and valid except for its channel: taking the first linux archive
  // would give canary-linux.zip and size 9.
  const std::string canary =
      package("channel-3", archive("linux", complete("9", sha1_element(kHex), "canary-linux.zip")));
  // The linux entry comes last and is awkward on purpose: spaces and a newline around the host and
  // the size, a sha256 checksum ahead of the SHA-1 one, the type written in capitals, and the name
  // inside CDATA. Each must be seen through to get the values expected below.
  const std::string stable = package(
      "channel-0",
      archive("windows", complete("8", sha1_element(kHex), "platform-tools_r35-windows.zip")) +
          archive("macosx", complete("7", sha1_element(kHex), "platform-tools_r35-darwin.zip")) +
          archive(" linux\n",
                  complete(" 7147049 ",
                           sha1_element("ffffffffffffffffffffffffffffffffffffffff", "sha256") +
                               sha1_element(kHexUpper, "SHA1"),
                           "<![CDATA[platform-tools_r35.0.2-linux.zip]]>")));
  auto found = platform_tools_archive(repository(canary + stable), "linux");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->file_name, "platform-tools_r35.0.2-linux.zip");
  EXPECT_EQ(found->size, 7147049u);
  // The list gave the digits in capitals; the result is in lower case, so it can be compared
  // directly with a digest written that way.
  EXPECT_EQ(found->sha1, kHex);

  // Older lists give neither a channel nor the checksum's type.
  found = platform_tools_archive(
      repository(package("", archive("linux", complete("12", "<checksum>" + kHex + "</checksum>",
                                                       "old-linux.zip")))),
      "linux");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->file_name, "old-linux.zip");
  EXPECT_EQ(found->size, 12u);
}

// An archive built for another processor would not run; one that names none is for all.
TEST(PlatformToolsArchive, TakesOnlyArchivesForThisProcessor) {
  const auto for_arch = [](const std::string& arch, const std::string& url) {
    return "<archive><complete>" + complete("3", sha1_element(kHex), url) +
           "</complete><host-os>linux</host-os>" +
           (arch.empty() ? "" : "<host-arch>" + arch + "</host-arch>") + "</archive>";
  };
  // Each vector holds the names accepted for one processor, and matching any of them is enough:
  // with `x64`, both "x64" and " x86_64\n" are taken.
  const std::vector<std::string_view> x64 = {"x64", "x86_64"};
  const std::vector<std::string_view> arm = {"aarch64", "arm64"};
  struct Case {
    std::string what;
    std::string archives;
    std::vector<std::string_view> here;
    std::string taken;  // empty: none
  };
  // The first two rows use one list with different processors, so the choice cannot come from
  // position alone. In the last row the accepted names are empty, and an archive that names a
  // processor is then refused rather than taken as a match.
  const std::vector<Case> cases = {
      {"other processor first", for_arch("aarch64", "arm.zip") + for_arch("x64", "x.zip"), x64,
       "x.zip"},
      {"the same list on the other processor",
       for_arch("aarch64", "arm.zip") + for_arch("x64", "x.zip"), arm, "arm.zip"},
      {"no processor named", for_arch("aarch64", "arm.zip") + for_arch("", "any.zip"), x64,
       "any.zip"},
      {"the name written with spaces", for_arch(" x86_64\n", "x.zip"), x64, "x.zip"},
      {"only another processor", for_arch("aarch64", "arm.zip"), x64, ""},
      {"a processor this build knows no name for", for_arch("x64", "x.zip"), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found =
        platform_tools_archive(repository(package("channel-0", c.archives)), "linux", c.here);
    if (c.taken.empty()) {
      // The streamed value is evaluated only when the assertion fails, that is when `found` does
      // hold an archive, so the dereference is valid there.
      ASSERT_FALSE(found) << found->file_name;
      EXPECT_EQ(found.error(), "no stable platform-tools archive for linux is listed");
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->file_name, c.taken);
    }
  }
}

TEST(PlatformToolsArchive, RefusesListsWithoutAUsableEntry) {
  struct Case {
    std::string what;
    std::string text;
    std::string error;
  };
  const std::string none = "no stable platform-tools archive for linux is listed";
  // Builds a list that is right in channel, host and package, so a wrong size, checksum or name is
  // the one thing left to refuse, and the error must name that field.
  auto linux_only = [](const std::string& size, const std::string& checksum,
                       const std::string& url) {
    return repository(package("channel-0", archive("linux", complete(size, checksum, url))));
  };
  const std::string good = sha1_element(kHex);
  // An unsuitable entry is skipped and ends in the general `none` message, while a suitable entry
  // with a bad field gets an error of its own. For the checksums, `kHex.substr(1)` has 39 digits
  // and fails on length; adding "g" brings it back to 40, so only the digit check can refuse it.
  // The html row contains a platform-tools package, yet is refused for its root element.
  const std::vector<Case> cases = {
      {"no package", repository(""), none},
      {"other systems only",
       repository(package("channel-0", archive("windows", complete("1", good, "w.zip")))), none},
      {"canary only",
       repository(package("channel-3", archive("linux", complete("1", good, "c.zip")))), none},
      {"no complete file",
       repository(package("channel-0", "<archive><host-os>linux</host-os></archive>")),
       "the listed archive has no complete file"},
      {"climbing name", linux_only("1", good, "../x.zip"),
       "the listed file name is not a plain .zip name"},
      {"name in a folder", linux_only("1", good, "sub/x.zip"),
       "the listed file name is not a plain .zip name"},
      {"backslash", linux_only("1", good, "sub\\x.zip"),
       "the listed file name is not a plain .zip name"},
      {"address elsewhere", linux_only("1", good, "https://elsewhere.example/x.zip"),
       "the listed file name is not a plain .zip name"},
      {"other kind", linux_only("1", good, "x.tar.gz"),
       "the listed file name is not a plain .zip name"},
      {"no name", linux_only("1", good, ""), "the listed file name is not a plain .zip name"},
      {"size with letters", linux_only("12a", good, "x.zip"),
       "the listed size is not a byte count"},
      {"negative size", linux_only("-1", good, "x.zip"), "the listed size is not a byte count"},
      {"size too large", linux_only("99999999999999999999999", good, "x.zip"),
       "the listed size is not a byte count"},
      {"no size", linux_only("", good, "x.zip"), "the listed size is not a byte count"},
      {"only another checksum", linux_only("1", sha1_element(kHex, "sha256"), "x.zip"),
       "the listed archive has no SHA-1 checksum"},
      {"short checksum", linux_only("1", sha1_element(kHex.substr(1)), "x.zip"),
       "the listed archive has no SHA-1 checksum"},
      {"checksum not hexadecimal", linux_only("1", sha1_element(kHex.substr(1) + "g"), "x.zip"),
       "the listed archive has no SHA-1 checksum"},
      {"other root", "<html><remotePackage path=\"platform-tools\"/></html>",
       "not an SDK repository list"},
      {"not XML", "Service unavailable", "not readable as XML: no root element (line 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = platform_tools_archive(c.text, "linux");
    ASSERT_FALSE(found) << found->file_name;
    EXPECT_EQ(found.error(), c.error);
  }
}

TEST(PlainZipName, OnlyAFileBesideTheList) {
  // At least one character must stand before the extension, so "..zip" passes and ".zip" does not.
  // The extension is case-sensitive, and percent escapes are refused as written, not decoded
  // first. The row with a null byte needs its explicit length of 6; built from the literal alone,
  // the string would end after "x".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"platform-tools_r35.0.2-linux.zip", true},
      {"a+b.zip", true},
      {"..zip", true},  // a file named "..zip" stays in the folder
      {".zip", false},
      {"..", false},
      {"x.ZIP", false},
      {"x.zip/", false},
      {"/x.zip", false},
      {"a/../x.zip", false},
      {"x%2F..%2Fy.zip", false},
      {"x.zip?y", false},
      {"x y.zip", false},
      {std::string("x\0.zip", 6), false},
      {"C:x.zip", false},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_zip_name(name), plain) << name;
}

TEST(XmlReader, ReadsElementsAttributesAndText) {
  auto root = parse_xml(
      "<?xml version='1.0'?><a:root x='1 &lt;2' y=\"&#x41;&#66;&#xe9;\">t<!-- c -->e<b/>"
      "<![CDATA[<not a tag>]]>&amp;xt<c k='v'>in</c ></a:root>\n<!-- after -->\n");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->name, "a:root");
  EXPECT_EQ(root->local_name(), "root");
  EXPECT_EQ(root->attribute("x"), "1 <2");
  // Hexadecimal and decimal references both work: `&#x41;` is A, `&#66;` is B, and `&#xe9;`
  // becomes the two UTF-8 bytes C3 A9.
  EXPECT_EQ(root->attribute("y"), "AB\xC3\xA9");
  EXPECT_EQ(root->attribute("z"), std::nullopt);
  // An element's text is its own pieces joined in order: "t", "e" after the skipped comment, the
  // CDATA content kept literally, then "&" and "xt". The "in" belongs to the child c and is not
  // mixed in.
  EXPECT_EQ(root->text, "te<not a tag>&xt");
  ASSERT_EQ(root->children.size(), 2u);
  ASSERT_NE(root->child("c"), nullptr);
  EXPECT_EQ(root->child("c")->text, "in");
  EXPECT_EQ(root->child("c")->attribute("k"), "v");
}

TEST(XmlReader, RefusesDeclarationsAndBrokenText) {
  std::string nested;
  // `<=` makes one level more than the limit and `<` below makes exactly the limit; with a limit
  // of 3 that is 4 and 3 elements. Testing both sides pins the boundary, since the deepest allowed
  // text must still parse.
  for (std::size_t i = 0; i <= kXmlDepthLimit; ++i) nested += "<e>";
  for (std::size_t i = 0; i <= kXmlDepthLimit; ++i) nested += "</e>";
  std::string allowed;
  for (std::size_t i = 0; i < kXmlDepthLimit; ++i) allowed += "<e>";
  for (std::size_t i = 0; i < kXmlDepthLimit; ++i) allowed += "</e>";
  ASSERT_TRUE(parse_xml(allowed));

  // The number in each message is the line where reading stopped, so a newline before the fault
  // moves it to 2. The refused references are zero, a surrogate (D800) and 110000, one past the
  // last Unicode code point. A mismatched or unclosed tag is reported by the name of the innermost
  // open element, a in both rows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!DOCTYPE r [<!ENTITY a \"aaaa\">]>\n<r>&a;</r>",
       "document type declarations are not accepted (line 1)"},
      {"<?xml version='1.0'?>\n<!DOCTYPE r SYSTEM \"http://127.0.0.1/x.dtd\"><r/>",
       "document type declarations are not accepted (line 2)"},
      {"<r><!ENTITY a \"x\"></r>", "declaration inside an element (line 1)"},
      {"<r>&a;</r>", "unknown entity (line 1)"},
      {"<r>&#0;</r>", "unreadable character reference (line 1)"},
      {"<r>&#xD800;</r>", "unreadable character reference (line 1)"},
      {"<r>&#x110000;</r>", "unreadable character reference (line 1)"},
      {"<r>a & b</r>", "unreadable reference (line 1)"},
      {"<r>\n<a></b></r>", "closing tag does not match a (line 2)"},
      {"<r><a>", "unclosed element a (line 1)"},
      {"<r a=1/>", "attribute value without quotes (line 1)"},
      {"<r a='1' a='2'/>", "attribute given twice (line 1)"},
      {"<r a='<'/>", "'<' in an attribute value (line 1)"},
      {"<r/><s/>", "text after the root element (line 1)"},
      {"<r><!-- open", "unclosed comment (line 1)"},
      {"", "no root element (line 1)"},
      {nested, "elements nested too deeply (line 1)"},
  };
  for (const auto& [text, error] : cases) {
    const auto root = parse_xml(text);
    ASSERT_FALSE(root) << text;
    EXPECT_EQ(root.error(), error) << text;
  }
}

}  // namespace
}  // namespace quenlix
