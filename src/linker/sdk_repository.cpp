/*
 * Reads a repository list in XML into a tree of XmlElement and picks from it the platform-tools
 * archive for one host system. XmlReader moves a single position forward through the text, and the
 * first problem ends the reading, so callers get a whole tree or an error, never a partial tree.
 * platform_tools_archive then walks root, package, archive and complete by local name, so a
 * namespace prefix does not matter. The url, size and checksum are checked before they are
 * returned, and the result holds its own copies, independent of the tree.
 */
#include "linker/sdk_repository.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/text.h"

namespace quenlix {
namespace {

bool xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Bytes from 0x80 up count as name characters, so a multi-byte UTF-8 name is taken whole without
// decoding. The cast matters: std::isalnum is undefined for a negative char. First characters get
// no stricter test, so a name may begin with a digit.
bool name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == ':' || c == '_' || c == '-' || c == '.' || u >= 0x80;
}

// The caller has already ruled out surrogates and values above 0x10FFFF. Example: 0x20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Recursive descent over text the reader does not own, so the text must outlive it. Methods
// returning bool leave the message in what_ and where_ when they return false, and document()
// turns that into the error. One reader reads one document.
class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : s_(text) {}

  Result<XmlElement> document() {
    if (!skip_misc()) return error();
    if (!at("<") || at("</")) return fail_here("no root element");
    XmlElement root;
    if (!element(root, 1)) return error();
    if (!skip_misc()) return error();
    if (pos_ != s_.size()) return fail_here("text after the root element");
    return root;
  }

 private:
  // pos_ never goes beyond s_.size(), which substr requires. At the end of the text the rest is
  // empty, so the test is simply false.
  bool at(std::string_view what) const { return s_.substr(pos_).starts_with(what); }

  // Keeps only the first message and its position. Returning false lets a caller report and leave
  // in one statement.
  bool problem(std::string what) {
    if (what_.empty()) what_ = std::move(what), where_ = pos_;
    return false;
  }
  Result<XmlElement> fail_here(std::string what) {
    problem(std::move(what));
    return error();
  }
  Result<XmlElement> error() const {
    const auto line =
        1 + std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(where_), '\n');
    return fail(what_ + " (line " + std::to_string(line) + ")");
  }

  // Skips up to and past `end`.
  bool skip_past(std::string_view end, const char* unclosed) {
    // On failure pos_ stays put, so an unclosed comment is reported at the line where it opens,
    // not at the end of the text.
    const std::size_t found = s_.find(end, pos_);
    if (found == std::string_view::npos) return problem(unclosed);
    pos_ = found + end.size();
    return true;
  }

  // What may stand outside the root: white space, comments, processing instructions.
  bool skip_misc() {
    for (;;) {
      while (pos_ < s_.size() && xml_space(s_[pos_])) ++pos_;
      if (at("<?")) {
        if (!skip_past("?>", "unclosed processing instruction")) return false;
      } else if (at("<!--")) {
        if (!skip_past("-->", "unclosed comment")) return false;
      } else if (at("<!")) {
        // A document type declaration could define entities; this list never needs one.
        return problem("document type declarations are not accepted");
      } else {
        return true;
      }
    }
  }

  std::string_view name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && name_char(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  void skip_space() {
    while (pos_ < s_.size() && xml_space(s_[pos_])) ++pos_;
  }

  // A reference after '&', appended to `out`.
  bool reference(std::string& out) {
    // pos_ stands just after the '&'. More than 12 characters before the ';' are refused, so a
    // stray '&' does not swallow a long stretch of text as a reference.
    const std::size_t end = s_.find(';', pos_);
    if (end == std::string_view::npos || end - pos_ > 12) return problem("unreadable reference");
    const std::string_view ref = s_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (ref == "lt") return out.push_back('<'), true;
    if (ref == "gt") return out.push_back('>'), true;
    if (ref == "amp") return out.push_back('&'), true;
    if (ref == "quot") return out.push_back('"'), true;
    if (ref == "apos") return out.push_back('\''), true;
    if (ref.size() < 2 || ref[0] != '#') return problem("unknown entity");
    const bool hex = ref[1] == 'x';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    std::uint32_t cp = 0;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    // from_chars stops at the first character that is no digit, so the end pointer must be
    // compared too: "#65x" is refused. "#x41" leaves the digits "41" in base 16, which is 'A'.
    // Zero, surrogates and values above 0x10FFFF are no characters XML allows.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || cp == 0 ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return problem("unreadable character reference");
    }
    append_utf8(out, cp);
    return true;
  }

  bool attribute_value(std::string& out) {
    if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
      return problem("attribute value without quotes");
    }
    // Only the same quote closes the value, so "it's" inside double quotes keeps its apostrophe.
    const char quote = s_[pos_++];
    for (;;) {
      if (pos_ >= s_.size()) return problem("unclosed attribute value");
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (c == '<') return problem("'<' in an attribute value");
      ++pos_;
      if (c == '&') {
        if (!reference(out)) return false;
      } else {
        out.push_back(c);
      }
    }
  }

  // An element from its '<' to the end of its closing tag.
  bool element(XmlElement& e, std::size_t depth) {
    // The root has depth 1, so 64 levels are read and the 65th is refused. This bounds the
    // recursion, and with it the stack a deeply nested text can use.
    if (depth > kXmlDepthLimit) return problem("elements nested too deeply");
    ++pos_;  // '<'
    e.name = std::string(name());
    if (e.name.empty()) return problem("element without a name");
    for (;;) {
      const std::size_t before = pos_;
      skip_space();
      if (at("/>")) {
        pos_ += 2;
        return true;
      }
      if (at(">")) {
        ++pos_;
        break;
      }
      // No space was skipped and the tag does not end here, so something is glued to the name or
      // to the previous value, as in a="1"b="2".
      if (pos_ == before) return problem("unreadable start tag");
      std::string attr(name());
      if (attr.empty()) return problem("unreadable start tag");
      skip_space();
      if (!at("=")) return problem("attribute without a value");
      ++pos_;
      skip_space();
      std::string value;
      if (!attribute_value(value)) return false;
      if (e.attribute(attr)) return problem("attribute given twice");
      e.attributes.emplace_back(std::move(attr), std::move(value));
    }
    for (;;) {
      if (pos_ >= s_.size()) return problem("unclosed element " + e.name);
      if (at("</")) {
        pos_ += 2;
        // Compared as written, prefix included: <sdk:a> is not closed by </a>.
        if (name() != e.name) return problem("closing tag does not match " + e.name);
        skip_space();
        if (!at(">")) return problem("unreadable end tag");
        ++pos_;
        return true;
      }
      if (at("<!--")) {
        if (!skip_past("-->", "unclosed comment")) return false;
      } else if (at("<![CDATA[")) {
        // 9 is the length of "<![CDATA[". After skip_past, pos_ is beyond "]]>", hence the 3 taken
        // off: for "<![CDATA[ab]]>" at position 0 that is 14 - 3 - 9 = 2 characters. The content
        // is added undecoded.
        const std::size_t start = pos_ + 9;
        if (!skip_past("]]>", "unclosed CDATA section")) return false;
        e.text.append(s_.substr(start, pos_ - 3 - start));
      } else if (at("<?")) {
        if (!skip_past("?>", "unclosed processing instruction")) return false;
      } else if (at("<!")) {
        return problem("declaration inside an element");
      } else if (at("<")) {
        // The reference stays valid during the recursion, because that call adds to the child's
        // own children and not to this vector.
        XmlElement& child = e.children.emplace_back();
        if (!element(child, depth + 1)) return false;
      } else if (s_[pos_] == '&') {
        ++pos_;
        if (!reference(e.text)) return false;
      } else {
        // White space and line breaks are kept, and text on both sides of a child is joined:
        // "a<b/>c" gives "ac". Readers of the text trim it themselves.
        e.text.push_back(s_[pos_++]);
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string what_;
  std::size_t where_ = 0;
};

// The whole text must be decimal digits. A sign, a unit as in "12 kB" or a value beyond 64 bits
// gives nullopt.
std::optional<std::uint64_t> byte_count(std::string_view text) {
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

// The SHA-1 among the archive's checksums; older lists give it without a type.
std::optional<std::string> sha1_checksum(const XmlElement& complete) {
  for (const XmlElement& c : complete.children) {
    if (c.local_name() != "checksum") continue;
    std::string type(c.attribute("type").value_or("sha1"));
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (type != "sha1") continue;
    std::string hex(trim(c.text));
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // A malformed value does not end the search; a later checksum may still fit. Lower-casing came
    // first, so the result has one form whatever the list uses.
    if (hex.size() == 40 && std::all_of(hex.begin(), hex.end(),
                                        [](unsigned char ch) { return std::isxdigit(ch) != 0; })) {
      return hex;
    }
  }
  return std::nullopt;
}

// A missing child and an empty one both give an empty view, so a missing url or size is refused by
// the same checks as a bad one.
std::string_view child_text(const XmlElement& e, std::string_view local) {
  const XmlElement* c = e.child(local);
  return c ? trim(c->text) : std::string_view();
}

}  // namespace

// Cuts at the first colon. The view points into name, so the element must outlive it.
std::string_view XmlElement::local_name() const {
  const std::size_t colon = name.find(':');
  return colon == std::string::npos ? std::string_view(name)
                                    : std::string_view(name).substr(colon + 1);
}

// The pointer is into children and holds while this element lives and that vector is unchanged.
const XmlElement* XmlElement::child(std::string_view local) const {
  for (const XmlElement& c : children) {
    if (c.local_name() == local) return &c;
  }
  return nullptr;
}

// Unlike child(), this compares the full name, prefix included.
std::optional<std::string_view> XmlElement::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Result<XmlElement> parse_xml(std::string_view text) {
  return XmlReader(text).document();
}

bool is_plain_zip_name(std::string_view name) {
  // The length test refuses a bare ".zip". The ending is case-sensitive, and with no '/', '\', ':'
  // or '%' allowed below, the name cannot hold a folder or a host.
  if (name.size() <= 4 || !name.ends_with(".zip")) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
  });
}

Result<RepositoryArchive> platform_tools_archive(std::string_view text, std::string_view host_os,
                                                 std::span<const std::string_view> host_arch) {
  const auto runs_here = [host_arch](const XmlElement& archive) {
    // No host-arch element means the archive fits any processor. With an empty host_arch list,
    // only such archives are taken.
    if (!archive.child("host-arch")) return true;
    return std::find(host_arch.begin(), host_arch.end(), child_text(archive, "host-arch")) !=
           host_arch.end();
  };
  auto root = parse_xml(text);
  if (!root) return fail("not readable as XML: " + root.error());
  if (root->local_name() != "sdk-repository") return fail("not an SDK repository list");
  for (const XmlElement& package : root->children) {
    // A package without a path compares unequal too, since an empty optional never equals a value.
    if (package.local_name() != "remotePackage" || package.attribute("path") != "platform-tools") {
      continue;
    }
    // A package without a channel is in the stable one, channel-0.
    const XmlElement* channel = package.child("channelRef");
    // A channelRef without a ref attribute is skipped, unlike a package with no channelRef at all.
    if (channel && channel->attribute("ref").value_or("") != "channel-0") continue;
    const XmlElement* archives = package.child("archives");
    if (!archives) continue;
    for (const XmlElement& archive : archives->children) {
      if (archive.local_name() != "archive" || child_text(archive, "host-os") != host_os ||
          !runs_here(archive)) {
        continue;
      }
      const XmlElement* complete = archive.child("complete");
      // From here the choice is made: a defect in the first matching archive fails the call
      // instead of moving on to another entry.
      if (!complete) return fail("the listed archive has no complete file");
      RepositoryArchive found;
      found.file_name = std::string(child_text(*complete, "url"));
      if (!is_plain_zip_name(found.file_name)) {
        return fail("the listed file name is not a plain .zip name");
      }
      const auto size = byte_count(child_text(*complete, "size"));
      if (!size) return fail("the listed size is not a byte count");
      found.size = *size;
      auto sha1 = sha1_checksum(*complete);
      if (!sha1) return fail("the listed archive has no SHA-1 checksum");
      found.sha1 = std::move(*sha1);
      return found;
    }
  }
  // Reached when every package or archive was passed over, including when the only match lies in
  // another channel.
  return fail("no stable platform-tools archive for " + std::string(host_os) + " is listed");
}

}  // namespace quenlix
