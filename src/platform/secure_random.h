#pragma once
// Bytes from the operating system's secure random source (keys for keyed hashes).

#include <cstddef>
#include <cstdint>

namespace quenlix::platform {

// Fills the buffer; waits until the system's source is ready. Throws std::runtime_error only
// when the system has no working source at all.
void secure_random_bytes(void* buffer, std::size_t size);

std::uint64_t secure_random_u64();

}  // namespace quenlix::platform
