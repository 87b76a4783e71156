#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/text.h"
#include "obs/running.h"
#include "platform/files.h"

namespace quenlix::obs {

bool obs_running() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const uid_t me = ::getuid();
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + name;
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0 || info.st_uid != me) continue;
    const auto comm = platform::read_file(dir + "/comm");
    if (comm && trim(*comm) == kLinuxObsExecutable) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace quenlix::obs
