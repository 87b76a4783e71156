#pragma once
// Google's SDK repository list (the repository2-N.xml beside the archives) and the small XML
// reader it needs. The list names each package's archives per host system with their file
// name, size and SHA-1 checksum; on systems whose programs carry no signature that the system
// checks, these are what a downloaded archive is held against before anything is unpacked.
//
// The reader takes elements, attributes, text, CDATA, comments and processing instructions. It
// refuses document type declarations outright, so no entity can be defined, nothing outside
// the text is ever fetched and no expansion can grow; only the five predefined entities and
// character references are decoded. Nesting is limited; the size is the caller's to limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quenlix {

inline constexpr std::size_t kXmlDepthLimit = 64;

struct XmlElement {
  std::string name;  // as written, with any prefix ("sdk:sdk-repository")
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // the element's own text, its children's left out
  std::vector<XmlElement> children;

  // The name without its prefix.
  std::string_view local_name() const;
  // The first child with this local name.
  const XmlElement* child(std::string_view local) const;
  std::optional<std::string_view> attribute(std::string_view name) const;
};

// The document's root element, or what makes the text unreadable (with its line).
Result<XmlElement> parse_xml(std::string_view text);

// One archive as the list gives it.
struct RepositoryArchive {
  std::string file_name;  // checked with is_plain_zip_name
  std::uint64_t size = 0;
  std::string sha1;  // 40 lower-case hexadecimal digits
};

// The file name of the list this application reads.
inline constexpr std::string_view kRepositoryListName = "repository2-3.xml";
// The list is read into memory; today's is about a megabyte.
inline constexpr std::uint64_t kRepositoryListLimit = 16'777'216;

// The names the list may give this machine's processor in an archive's host-arch; an archive
// for another processor would not run here. Lists name the processor only where a package is
// built for more than one.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kHostArchNames[] = {"x64", "x86_64"};
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kHostArchNames[] = {"aarch64", "arm64"};
#else
inline constexpr std::span<const std::string_view> kHostArchNames;
#endif

// The archive of the stable "platform-tools" package for the host system `host_os` ("linux",
// "windows", "macosx") that the list `text` names first, or why there is none to take. An
// archive that names a processor (host-arch) is taken only when `host_arch` holds that name.
Result<RepositoryArchive> platform_tools_archive(
    std::string_view text, std::string_view host_os,
    std::span<const std::string_view> host_arch = kHostArchNames);

// A name that can only be a file beside the list: letters, digits, '.', '_', '-' and '+',
// ending in ".zip", and not made of dots alone.
bool is_plain_zip_name(std::string_view name);

}  // namespace quenlix
