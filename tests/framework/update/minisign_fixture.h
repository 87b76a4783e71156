#pragma once
// A throwaway minisign key pair made with libsodium, and signatures made with it in the form
// the updater reads (Base64 of the whole signature file).

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "base/digest.h"

namespace quenlix::test {

class MinisignTestKey {
 public:
  MinisignTestKey() {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(id_.data(), id_.size());
    crypto_sign_keypair(public_.data(), secret_.data());
  }

  // A key with the same id as `other` but another key pair.
  static MinisignTestKey impostor_of(const MinisignTestKey& other) {
    MinisignTestKey key;
    key.id_ = other.id_;
    return key;
  }

  std::string id_hex() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (auto b = id_.rbegin(); b != id_.rend(); ++b) {
      out += kHex[*b >> 4];
      out += kHex[*b & 0xF];
    }
    return out;
  }

  // The setting's form: Base64 of the two-line public-key file.
  std::string pubkey() const {
    const std::string file = "untrusted comment: minisign public key " + id_hex() + "\n" +
                             base64("Ed" + bytes(id_) + bytes(public_)) + "\n";
    return base64(file);
  }

  // Base64 of a signature file over `data` with this trusted comment. `prehashed` picks "ED"
  // (BLAKE2b-512 of the data signed) over the legacy "Ed".
  std::string sign(std::string_view data, const std::string& trusted_comment,
                   bool prehashed = true) const {
    return base64(signature_file(data, trusted_comment, prehashed));
  }

  std::string sign_for(std::string_view data, const std::string& version) const {
    return sign(data, "timestamp:1767225600\tfile:package\tversion:" + version);
  }

  std::string signature_file(std::string_view data, const std::string& trusted_comment,
                             bool prehashed = true) const {
    std::array<unsigned char, 64> hash{};
    std::string message(data);
    if (prehashed) {
      crypto_generichash(hash.data(), hash.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
      message = bytes(hash);
    }
    const std::string sig = detached(message);
    const std::string global = detached(sig + trusted_comment);
    return "untrusted comment: signature from minisign secret key\n" +
           base64((prehashed ? "ED" : "Ed") + bytes(id_) + sig) +
           "\ntrusted comment: " + trusted_comment + "\n" + base64(global) + "\n";
  }

 private:
  template <std::size_t N>
  static std::string bytes(const std::array<unsigned char, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }
  std::string detached(const std::string& message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_.data());
    return bytes(sig);
  }

  std::array<unsigned char, 8> id_{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
};

}  // namespace quenlix::test
