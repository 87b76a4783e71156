/*
 * Creates a uniquely named private folder, and writes a program to a file that must be new. Both
 * return failures with the system's error text.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quenlix::platform {

Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent,
                                                  std::string_view prefix) {
  // mkdtemp overwrites the six X's in place, so this needs a writable string, which then holds the
  // real path.
  std::string name = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    return fail("Could not create a folder in " + parent.string() + ": " + std::strerror(errno));
  }
  return std::filesystem::path(name);
}

Status write_new_executable(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail("Could not create " + file.string() + ": " + std::strerror(errno));
  int error = 0;
  while (!bytes.empty() && error == 0) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // EINTR leaves both error and bytes unchanged, so the loop repeats the same write; a short
    // write drops only the n bytes already written.
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The mode asked for at creation is narrowed by the umask; an executable needs its x bit.
  if (error == 0 && ::fchmod(fd, 0700) != 0) error = errno;
  // The descriptor is closed on failure too, but an earlier error is kept as the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(file.c_str());
    // Uses the saved code because unlink may change errno.
    return fail("Could not write " + file.string() + ": " + std::strerror(error));
  }
  return success();
}

}  // namespace quenlix::platform
