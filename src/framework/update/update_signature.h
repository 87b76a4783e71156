#pragma once
// Minisign signatures of update packages, checked with libsodium.
//
// The public key is the Base64 text of a minisign public-key file: a comment line, then the
// Base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key. A signature is the Base64
// text of a minisign signature file: "untrusted comment: ...", the Base64 of "ED" (the
// Ed25519 signature of the data's BLAKE2b-512 hash) or "Ed" (of the data itself), the key id
// and the 64-byte signature, then "trusted comment: ..." and the Base64 of the global
// signature over the signature bytes followed by the trusted comment's text.
//
// The trusted comment names the version the package was signed for, as a field
// "version:<semantic version>" among its blank-separated fields, e.g.
// "timestamp:1767225600\tfile:quenlix-desktop-0.2.0-setup\tversion:0.2.0". A package is
// accepted only for that version, so an old signed package cannot pass for a newer release;
// a signature that names no version is refused.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quenlix::framework {

using KeyId = std::array<unsigned char, 8>;

struct MinisignKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED": the data's BLAKE2b-512 hash was signed
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// Longer Base64 texts are refused before they are decoded.
inline constexpr std::size_t kMaxPublicKeyText = 1024;
inline constexpr std::size_t kMaxSignatureText = 16 * 1024;

Result<MinisignKey> parse_minisign_public_key(std::string_view base64_file);
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file);

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const KeyId& id);

// The key ids match, the signature covers `data` and the global signature covers the trusted
// comment.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                       std::string_view data);

// The value of the first "version:" field of a trusted comment; nullopt when there is none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// All of the above for an update: `data` is signed by `pubkey` and the signature was made for
// `announced_version` (compared as semantic versions, build metadata included).
Status verify_update_signature(std::string_view pubkey, std::string_view signature,
                               std::string_view data, std::string_view announced_version);

}  // namespace quenlix::framework
