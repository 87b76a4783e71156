// What the update endpoint sends: the manifest, the signature text in it and the version
// texts. Parsing never crashes; a version that parses comes back the same from its canonical
// text and equals itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/update/update_manifest.h"
#include "framework/update/update_signature.h"
#include "framework/update/update_version.h"

using namespace quenlix::framework;

namespace {

void check_version(std::string_view text) {
  const auto v = parse_semver(text);
  if (!v) return;
  const auto again = parse_semver(v->text());
  if (!again || again->text() != v->text() || compare_semver(*v, *again) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_version(in);
  if (auto release = parse_manifest(in, "linux-x86_64")) {
    if (!parse_semver(release->version)) std::abort();
    (void)parse_minisign_signature(release->signature);
  }
  if (auto sig = parse_minisign_signature(in)) (void)signed_version(sig->trusted_comment);
  (void)parse_minisign_public_key(in);
  return 0;
}
