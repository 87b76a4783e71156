#include "usbmux/plist_shape.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quenlix::usbmux {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;
// The reader copies a shared value for each container that holds it, so a small list could
// spell out a huge tree; a reply of the largest size holds far fewer values than this.
constexpr std::uint64_t kMaxVisits = 1u << 20;

std::uint64_t big_endian(const unsigned char* at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | at[i];
  return value;
}

// One binary list's tables, each access checked against the bytes.
class BinaryList {
 public:
  explicit BinaryList(std::string_view bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  bool read_trailer() {
    if (size_ < kBinaryMagic.size() + kTrailerSize) return false;
    const unsigned char* trailer = data_ + size_ - kTrailerSize;
    offset_size_ = trailer[6];
    ref_size_ = trailer[7];
    count_ = big_endian(trailer + 8, 8);
    top_ = big_endian(trailer + 16, 8);
    table_ = big_endian(trailer + 24, 8);
    const std::uint64_t end = size_ - kTrailerSize;
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return false;
    if (count_ == 0 || top_ >= count_) return false;
    if (table_ < kBinaryMagic.size() || table_ > end) return false;
    return count_ <= (end - table_) / offset_size_;
  }

  std::uint64_t top() const { return top_; }

  // Where an object starts: inside the object area, after the magic and before the table.
  std::optional<std::uint64_t> offset(std::uint64_t index) const {
    const std::uint64_t at = big_endian(data_ + table_ + index * offset_size_, offset_size_);
    if (at < kBinaryMagic.size() || at >= table_) return std::nullopt;
    return at;
  }

  struct Container {
    std::uint64_t refs_at = 0;  // where its references start
    std::uint64_t refs = 0;     // how many (a dictionary has a key and a value per entry)
  };

  // The object's references when it is an array, a set or a dictionary; an empty container
  // for any other object; nullopt when its header or references run past the object area.
  std::optional<Container> container(std::uint64_t index) const {
    const std::optional<std::uint64_t> at = offset(index);
    if (!at) return std::nullopt;
    const unsigned char marker = data_[*at];
    const unsigned kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return Container{};
    std::uint64_t pos = *at + 1;
    std::uint64_t entries = marker & 0x0F;
    if (entries == 0x0F) {
      // The count follows as an integer object of 1, 2, 4 or 8 bytes.
      if (pos >= table_ || (data_[pos] >> 4) != 0x1 || (data_[pos] & 0x0F) > 3) {
        return std::nullopt;
      }
      const std::size_t width = std::size_t{1} << (data_[pos] & 0x0F);
      if (table_ - pos - 1 < width) return std::nullopt;
      entries = big_endian(data_ + pos + 1, width);
      pos += 1 + width;
    }
    const std::uint64_t per_entry = kind == 0xD ? 2 : 1;
    if (entries > (table_ - pos) / ref_size_ / per_entry) return std::nullopt;
    return Container{pos, entries * per_entry};
  }

  // The i-th reference of a container, when it names an object of the table.
  std::optional<std::uint64_t> ref(const Container& c, std::uint64_t i) const {
    const std::uint64_t target = big_endian(data_ + c.refs_at + i * ref_size_, ref_size_);
    if (target >= count_) return std::nullopt;
    return target;
  }

 private:
  const unsigned char* data_;
  std::uint64_t size_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t table_ = 0;
};

bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at, prefix.size()) == prefix;
}

}  // namespace

PlistShape binary_plist_shape(std::string_view bytes, std::size_t max_depth) {
  BinaryList list(bytes);
  if (bytes.substr(0, kBinaryMagic.size()) != kBinaryMagic || !list.read_trailer()) {
    return PlistShape::Malformed;
  }
  struct Frame {
    BinaryList::Container container;
    std::uint64_t next = 0;  // the next reference to follow
  };
  std::optional<BinaryList::Container> top = list.container(list.top());
  if (!top) return PlistShape::Malformed;
  std::vector<Frame> path{{*top, 0}};
  std::uint64_t visits = 1;
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next == frame.container.refs) {
      path.pop_back();
      continue;
    }
    const std::optional<std::uint64_t> child = list.ref(frame.container, frame.next++);
    if (!child) return PlistShape::Malformed;
    if (path.size() + 1 > max_depth) return PlistShape::TooDeep;
    if (++visits > kMaxVisits) return PlistShape::TooBig;
    std::optional<BinaryList::Container> inner = list.container(*child);
    if (!inner) return PlistShape::Malformed;
    if (inner->refs > 0) path.push_back({*inner, 0});
  }
  return PlistShape::Fine;
}

PlistShape xml_plist_shape(std::string_view bytes, std::size_t max_depth) {
  // <plist> itself is one more element than the values it holds.
  const std::size_t limit = max_depth + 1;
  std::size_t depth = 0;
  std::size_t at = 0;
  while ((at = bytes.find('<', at)) != std::string_view::npos) {
    // Comments, character data, declarations and processing instructions hold no elements.
    std::string_view end;
    if (starts_with_at(bytes, at, "<!--")) {
      end = "-->";
    } else if (starts_with_at(bytes, at, "<![CDATA[")) {
      end = "]]>";
    } else if (starts_with_at(bytes, at, "<?")) {
      end = "?>";
    } else if (starts_with_at(bytes, at, "<!")) {
      end = ">";
    }
    if (!end.empty()) {
      const std::size_t close = bytes.find(end, at + 2);
      if (close == std::string_view::npos) return PlistShape::Fine;  // the reader refuses it
      at = close + end.size();
      continue;
    }
    // A tag: up to its '>', outside quoted attribute values.
    std::size_t close = at + 1;
    char quote = 0;
    for (; close < bytes.size(); ++close) {
      const char c = bytes[close];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (close >= bytes.size()) return PlistShape::Fine;  // unterminated: the reader refuses it
    if (bytes[at + 1] == '/') {
      if (depth > 0) --depth;
    } else {
      if (depth + 1 > limit) return PlistShape::TooDeep;
      if (bytes[close - 1] != '/') ++depth;  // an empty element such as <array/> closes itself
    }
    at = close + 1;
  }
  return PlistShape::Fine;
}

PlistShape plist_shape(std::string_view bytes, std::size_t max_depth) {
  // The reader takes the binary form by its magic and everything else as XML.
  if (bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic) {
    return binary_plist_shape(bytes, max_depth);
  }
  return xml_plist_shape(bytes, max_depth);
}

}  // namespace quenlix::usbmux
