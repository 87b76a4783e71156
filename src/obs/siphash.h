#pragma once
// SipHash-c-d (Aumasson and Bernstein) over a byte stream, fed in pieces. The OBS password
// uses SipHash-1-3 with keys drawn per thread from the system's secure random source.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quenlix::obs {

class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

  void write(const void* bytes, std::size_t size);
  void write_u64_le(std::uint64_t value);
  // An unsigned 128-bit number given as its low and high halves.
  void write_u128_le(std::uint64_t low, std::uint64_t high);
  // The 64-bit result for everything written so far; the hasher stays usable.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;  // the bytes of an unfinished word, little-endian
  std::size_t length_ = 0;  // bytes written in all
  int c_rounds_;
  int d_rounds_;
};

inline SipHasher siphash13(std::uint64_t k0, std::uint64_t k1) {
  return {k0, k1, 1, 3};
}

// A SipHash-1-3 hasher with this thread's random keys: the pair is drawn once per thread and
// every new hasher raises k0 by one, so no two hashers of a thread share a key.
SipHasher new_random_siphash13();

}  // namespace quenlix::obs
