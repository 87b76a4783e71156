/*
 * Hashes and encodes byte strings through libsodium; the combined form passes the raw 32 digest
 * bytes, not hex text, to the encoder.
 */
#include "base/digest.h"

#include <sodium.h>

#include <stdexcept>

namespace quenlix {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

std::string base64(std::string_view bytes) {
  // This length counts the terminating NUL: 32 bytes give 45, cut to 44 characters after encoding.
  const size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating NUL
  return out;
}

std::string base64_sha256(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace quenlix
