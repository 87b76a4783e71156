#pragma once
// A per-user named mutex, the way another program of this user can tell that we run. On
// Windows a session-local mutex object; on Linux an exclusive lock (flock) on a file named
// after it in $XDG_RUNTIME_DIR (or a private folder in /tmp), which the system drops when the
// holder ends.

#include <memory>
#include <string>
#include <string_view>

namespace quenlix::platform {

class NamedMutex {
 public:
  // Creates the mutex and takes it. nullptr when it already exists (another holder) or cannot
  // be created.
  static std::unique_ptr<NamedMutex> try_create(std::string_view name);
  ~NamedMutex();  // closes the handle, which releases it
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

 private:
  explicit NamedMutex(int fd) : fd_(fd) {}
  int fd_;
};

// The file that stands for the named mutex on this system (tests hold it from elsewhere).
std::string named_mutex_path(std::string_view name);

}  // namespace quenlix::platform
