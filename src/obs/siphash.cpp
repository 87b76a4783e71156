/*
 * Implements SipHash as a stream: write gathers bytes into 64-bit little-endian words, compress
 * mixes each full word into the four-word state, and finish pads and mixes a copy of that state.
 * How the input is split across writes does not change the result. new_random_siphash13 supplies
 * hashers whose keys are held per thread, so it needs no lock.
 */
#include "obs/siphash.h"

#include <utility>

#include "platform/secure_random.h"

namespace quenlix::obs {
namespace {

// b must lie between 1 and 63, since a shift by 64 is undefined; round uses 13 to 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

void round(std::uint64_t* v) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL},
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

// The word enters v_[3] before the rounds and v_[0] after them; both steps are part of the
// algorithm.
void SipHasher::compress(std::uint64_t m) {
  v_[3] ^= m;
  for (int i = 0; i < c_rounds_; ++i) round(v_);
  v_[0] ^= m;
}

void SipHasher::write(const void* bytes, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) {
    // Bytes fill the word from the low end: 01 02 03 leaves tail_ at 0x030201.
    tail_ |= std::uint64_t{p[i]} << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
}

void SipHasher::write_u64_le(std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  write(bytes, sizeof bytes);
}

void SipHasher::write_u128_le(std::uint64_t low, std::uint64_t high) {
  write_u64_le(low);
  write_u64_le(high);
}

// The last word carries the length modulo 256 in its top byte above at most seven tail bytes.
// After the 24 bytes that generate_password writes, the tail is empty and the word is
// 0x1800000000000000.
std::uint64_t SipHasher::finish() const {
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  const std::uint64_t last = (std::uint64_t{length_ & 0xff} << 56) | tail_;
  v[3] ^= last;
  for (int i = 0; i < c_rounds_; ++i) round(v);
  v[0] ^= last;
  v[2] ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

SipHasher new_random_siphash13() {
  thread_local std::pair<std::uint64_t, std::uint64_t> keys{platform::secure_random_u64(),
                                                            platform::secure_random_u64()};
  SipHasher hasher = siphash13(keys.first, keys.second);
  ++keys.first;  // wraps
  return hasher;
}

}  // namespace quenlix::obs
