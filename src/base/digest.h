#pragma once
// SHA-256 and standard Base64 (with padding), as the OBS authentication, the generated OBS
// password and the page's script hash need them; SHA-1, the only checksum Google's SDK
// repository lists for its archives.

#include <array>
#include <string>
#include <string_view>

namespace quenlix {

std::array<unsigned char, 32> sha256(std::string_view bytes);
// Lower-case hexadecimal, 40 digits.
std::string sha1_hex(std::string_view bytes);
std::string base64(std::string_view bytes);
// Base64 of the SHA-256 of the bytes.
std::string base64_sha256(std::string_view bytes);

}  // namespace quenlix
