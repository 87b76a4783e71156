#include "platform/files.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <string>

namespace quenlix::platform {
namespace {

Error os_error(std::string_view what, const std::filesystem::path& path) {
  return fail(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A name no other writer in this folder uses at the same moment; O_EXCL settles the rest.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error("Could not open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("Could not read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return os_error("Could not open", path);
  // O_APPEND makes each write land at the end as one piece; a short write is retried, which
  // only happens on a full disk or a signal.
  if (!write_all(fd.get(), bytes)) return os_error("Could not write", path);
  return success();
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, FileError form) {
  const auto failed = [form](std::string_view what, const std::filesystem::path& at) {
    return form == FileError::Named ? os_error(what, at) : fail(std::strerror(errno));
  };
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;

  const std::filesystem::path temp =
      path.parent_path() / ("." + path.filename().string() + "." + unique_suffix() + ".tmp");
  // A new file gets 0644 less the umask (open applies it); an old file's bits are copied.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return failed("Could not create", temp);
  const bool written = write_all(fd.get(), bytes) &&
                       (!existed || ::fchmod(fd.get(), st.st_mode & 07777) == 0) &&
                       ::fsync(fd.get()) == 0;
  const int saved = errno;
  if (::close(fd.release()) != 0 || !written) {
    errno = written ? errno : saved;
    Error e = failed("Could not write", temp);
    ::unlink(temp.c_str());
    return e;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error e = failed("Could not replace", path);
    ::unlink(temp.c_str());
    return e;
  }
  return success();
}

Status may_execute(const std::filesystem::path& path) {
  if (::access(path.c_str(), X_OK) == 0) return success();
  return fail(std::strerror(errno));
}

}  // namespace quenlix::platform
