/*
 * Fills a buffer from the kernel's random source through getrandom, going round until no byte is
 * missing, and reads /dev/urandom instead on a kernel that lacks the call.
 */
#include "platform/secure_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quenlix::platform {
namespace {

// For kernels without getrandom(2).
bool read_urandom(unsigned char* out, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    // An end of file (0) counts as a failure too, since the loop would otherwise spin without
    // filling anything.
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

void secure_random_bytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The fallback gets the advanced pointer and the remaining size, so it fills just the part
      // still missing.
      if (errno == ENOSYS && read_urandom(out, size)) return;
      throw std::runtime_error(std::string("No secure random source: ") + std::strerror(errno));
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::uint64_t secure_random_u64() {
  std::uint64_t value = 0;
  secure_random_bytes(&value, sizeof value);
  return value;
}

}  // namespace quenlix::platform
