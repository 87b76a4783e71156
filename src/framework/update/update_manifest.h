#pragma once
// The release manifest the update endpoint serves (JSON):
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64>"}, ...}}
// or, for a release with one package for every platform, "url" and "signature" at the top
// level instead of "platforms". When "platforms" is there it alone counts.

#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/updater.h"

namespace quenlix::framework {

inline constexpr std::string_view kInvalidManifestText =
    "Could not fetch a valid release JSON from the remote";

// "<os>-<arch>", the key of this build's entry in "platforms".
std::string platform_key(std::string_view os, std::string_view arch);
// The key for the system this program was built for: "linux-x86_64" here,
// "windows-x86_64" on Windows.
std::string current_platform_key();

// The release the manifest announces, for the platform `platform`. The version text is the
// canonical semantic version (a leading "v" dropped). Fails with kInvalidManifestText when
// the text is not a JSON object, the version is missing or no semantic version, or the
// package's url or signature is missing or not a text; with "the platform `{}` was not
// found in the response `platforms` object" when "platforms" has no entry for `platform`.
// "notes" and "pub_date" are taken when they are texts and ignored otherwise.
Result<Release> parse_manifest(std::string_view body, std::string_view platform);

}  // namespace quenlix::framework
