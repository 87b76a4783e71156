/*
 * Turns an update endpoint's JSON answer into a Release without throwing on bad input.
 * parse_manifest reads the version first, then settles which object describes the package, then
 * takes url and signature from that object and the optional texts from the top level.
 * current_platform_key fixes the key at compile time, so it names the build's target.
 */
#include "framework/update/update_manifest.h"

#include <nlohmann/json.hpp>

#include "framework/update/update_version.h"

namespace quenlix::framework {
namespace {

using nlohmann::json;

// A missing key and a value of another type both give nullopt; the caller decides whether that is
// an error.
std::optional<std::string> text_field(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string platform_key(std::string_view os, std::string_view arch) {
  return std::string(os) + "-" + std::string(arch);
}

std::string current_platform_key() {
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  constexpr std::string_view arch = "i686";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return platform_key(os, arch);
}

Result<Release> parse_manifest(std::string_view body, std::string_view platform) {
  // With exceptions off, broken JSON yields a discarded value, which is no object, so the next
  // check catches it too.
  const json manifest = json::parse(body.begin(), body.end(), nullptr, false);
  if (!manifest.is_object()) return fail(std::string(kInvalidManifestText));
  const auto version_text = text_field(manifest, "version");
  const auto version = version_text ? parse_semver(*version_text) : std::nullopt;
  if (!version) return fail(std::string(kInvalidManifestText));

  // Points at the top level until a "platforms" entry replaces it; a "platforms" object lacking
  // this platform fails even when a top-level url exists.
  const json* package = &manifest;
  if (const auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return fail(std::string(kInvalidManifestText));
    const auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end()) {
      return fail("the platform `" + std::string(platform) +
                  "` was not found in the response `platforms` object");
    }
    if (!entry->is_object()) return fail(std::string(kInvalidManifestText));
    package = &*entry;
  }
  auto url = text_field(*package, "url");
  auto signature = text_field(*package, "signature");
  if (!url || !signature) return fail(std::string(kInvalidManifestText));

  Release release;
  // Written back from the parsed form, so "v0.2.0" becomes "0.2.0".
  release.version = version->text();
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  release.notes = text_field(manifest, "notes");
  release.pub_date = text_field(manifest, "pub_date");
  return release;
}

}  // namespace quenlix::framework
