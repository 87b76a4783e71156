/*
 * Decides whether downloaded bytes may be accepted as the announced release. Key and signature
 * texts are decoded in two layers, Base64 around a small text file whose lines hold Base64 again,
 * and cut into fixed-size arrays. verify_update_signature then runs the checks in order: key id,
 * signature over the data, global signature over the comment, and last the version named in that
 * comment. The first failure ends the chain with its own message.
 */
#include "framework/update/update_signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "framework/update/update_version.h"

namespace quenlix::framework {
namespace {

constexpr std::string_view kBadKeyText = "The updater's public key is not a minisign public key.";
constexpr std::string_view kBadSignatureText =
    "The update's signature is not a minisign signature.";

// Standard Base64 with padding, decoded whole; `ignore` lists characters skipped anywhere.
std::optional<std::string> decode_base64(std::string_view text, const char* ignore = nullptr) {
  // Four characters give at most three bytes; the extra 3 covers the rounded-down division. A
  // 56-character text holding 42 bytes gets room for 45.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given `end`, libsodium stops at a foreign character and still returns 0, so the comparison
  // with the text's end is what refuses trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), ignore, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a minisign file given as Base64 text of at most `limit` characters.
std::optional<std::vector<std::string>> file_lines(std::string_view base64_file,
                                                   std::size_t limit) {
  if (base64_file.size() > limit) return std::nullopt;
  // Only this outer layer may be wrapped or end in a newline; the inner lines are decoded without
  // an ignore list.
  const auto file = decode_base64(base64_file, " \t\r\n");
  if (!file) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(*file)) lines.emplace_back(line);
  return lines;
}

// Moves the next N bytes into the array and advances the view. N comes from the array's type and
// nothing is bounds-checked here, so callers must check the total length first.
template <std::size_t N>
void take(std::array<unsigned char, N>& into, std::string_view& from) {
  std::memcpy(into.data(), from.data(), N);
  from.remove_prefix(N);
}

bool ensure_sodium() {
  // Runs once, on the first call; sodium_init gives 1 when the library was already set up, which
  // counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<MinisignKey> parse_minisign_public_key(std::string_view base64_file) {
  const auto lines = file_lines(base64_file, kMaxPublicKeyText);
  if (!lines || lines->size() < 2 || !(*lines)[0].starts_with("untrusted comment:")) {
    return fail(std::string(kBadKeyText));
  }
  const auto raw = decode_base64((*lines)[1]);
  // Tag, key id and key make exactly 42 bytes; this exact length keeps both take calls below
  // within the buffer.
  if (!raw || raw->size() != 2 + 8 + 32 || !raw->starts_with("Ed")) {
    return fail(std::string(kBadKeyText));
  }
  std::string_view rest(*raw);
  rest.remove_prefix(2);
  MinisignKey key;
  take(key.key_id, rest);
  take(key.key, rest);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file) {
  constexpr std::string_view kTrusted = "trusted comment: ";
  const auto lines = file_lines(base64_file, kMaxSignatureText);
  if (!lines || lines->size() < 4 || !(*lines)[0].starts_with("untrusted comment:") ||
      !(*lines)[2].starts_with(kTrusted)) {
    return fail(std::string(kBadSignatureText));
  }
  const auto raw = decode_base64((*lines)[1]);
  const auto global = decode_base64((*lines)[3]);
  // 74 bytes for tag, key id and signature, and 64 for the global signature, as the take calls
  // below need.
  if (!raw || raw->size() != 2 + 8 + 64 || !global || global->size() != 64) {
    return fail(std::string(kBadSignatureText));
  }
  MinisignSignature sig;
  // The tags differ only in the case of the second letter, and the choice decides what
  // verify_minisign feeds to the check.
  if (raw->starts_with("ED")) {
    sig.prehashed = true;
  } else if (raw->starts_with("Ed")) {
    sig.prehashed = false;
  } else {
    return fail(std::string(kBadSignatureText));
  }
  std::string_view rest(*raw);
  rest.remove_prefix(2);
  take(sig.key_id, rest);
  take(sig.signature, rest);
  std::string_view global_view(*global);
  take(sig.global_signature, global_view);
  // Kept byte for byte: trimming or rewriting the comment would make the global signature fail.
  sig.trusted_comment = (*lines)[2].substr(kTrusted.size());
  return sig;
}

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The id is stored lowest byte first, so it is read backwards: bytes 01 00 00 00 00 00 00 00
  // print as "0000000000000001".
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    out += kHex[*byte >> 4];
    out += kHex[*byte & 0xF];
  }
  return out;
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                       std::string_view data) {
  if (!ensure_sodium()) return fail("The signature check could not be set up.");
  // Comparing ids first gives a package signed with another key a message naming both ids, instead
  // of a plain mismatch.
  if (signature.key_id != key.key_id) {
    return fail("The update was signed with the key " + key_id_text(signature.key_id) +
                ", not with this application's key " + key_id_text(key.key_id) + ".");
  }
  // Declared outside the branch because `message` may point into it until the check below. Its 64
  // bytes make the hash BLAKE2b-512.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_length = data.size();
  if (signature.prehashed) {
    crypto_generichash(hash.data(), hash.size(), message, message_length, nullptr, 0);
    message = hash.data();
    message_length = hash.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, message_length,
                                  key.key.data()) != 0) {
    return fail("The update's signature does not match the downloaded package.");
  }
  // The global signature covers the 64 signature bytes followed by the comment, which binds the
  // comment to this signature: one taken from another release does not verify.
  std::string signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return fail("The update's signature does not match its trusted comment.");
  }
  return success();
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    const std::size_t start = trusted_comment.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    // The last field has no blank after it, so the search gives npos and is clamped to the end. In
    // "timestamp:1\tversion:0.2.0" the fields are 0 to 11 and 12 to 25, and the second yields
    // "0.2.0".
    const std::size_t end =
        std::min(trusted_comment.find_first_of(" \t", start), trusted_comment.size());
    const std::string_view field = trusted_comment.substr(start, end - start);
    // A bare "version:" yields an empty text, which verify_update_signature refuses as no semantic
    // version.
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    at = end;
  }
  return std::nullopt;
}

Status verify_update_signature(std::string_view pubkey, std::string_view signature,
                               std::string_view data, std::string_view announced_version) {
  const auto key = parse_minisign_public_key(pubkey);
  if (!key) return fail(key.error());
  const auto sig = parse_minisign_signature(signature);
  if (!sig) return fail(sig.error());
  // Must come before the comment is read: until the global signature is checked, the version in it
  // proves nothing.
  if (Status checked = verify_minisign(*key, *sig, data); !checked) return checked;

  const auto version = signed_version(sig->trusted_comment);
  if (!version) return fail("The update's signature does not name the version it was signed for.");
  const auto signed_semver = parse_semver(*version);
  const auto announced_semver = parse_semver(announced_version);
  // Compares canonical texts rather than using compare_semver, which would take 1.0.0+a and
  // 1.0.0+b as equal. A leading "v" on either side makes no difference.
  if (!signed_semver || !announced_semver || signed_semver->text() != announced_semver->text()) {
    // The announced version is the endpoint's word, which no signature vouches for.
    return fail("The update was signed for version " + *version +
                " but the update endpoint announced version " + clip(announced_version) +
                ". The endpoint response may have been tampered with to force installing a "
                "different release.");
  }
  return success();
}

}  // namespace quenlix::framework
