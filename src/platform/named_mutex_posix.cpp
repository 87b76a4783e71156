#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace quenlix::platform {
namespace {

std::string runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  // Without a runtime folder, one of our own that only this user can open.
  std::string dir = "/tmp/quenlix-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

// The fallback folder in /tmp could have been made by someone else beforehand: use it only
// when it is a real folder of ours that nobody else can enter.
bool trusted_folder(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::string named_mutex_path(std::string_view name) {
  std::string file;
  for (char c : name) file.push_back(c == '/' || c == '\\' ? '_' : c);
  return runtime_dir() + "/" + file + ".lock";
}

std::unique_ptr<NamedMutex> NamedMutex::try_create(std::string_view name) {
  const std::string path = named_mutex_path(name);
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if ((xdg == nullptr || xdg[0] != '/') && !trusted_folder(runtime_dir())) return nullptr;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd));
}

NamedMutex::~NamedMutex() { ::close(fd_); }

}  // namespace quenlix::platform
