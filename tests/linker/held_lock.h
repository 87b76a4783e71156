#pragma once
// Another process holding a named mutex (flock(1) on its file), until this object releases it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

extern char** environ;

namespace quenlix::test {

class HeldLock {
 public:
  explicit HeldLock(const std::string& lock_file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The shell says so once flock holds the lock, then waits until its input closes.
    const char* argv[] = {"/usr/bin/flock",       "-x",   lock_file.c_str(), "/bin/sh", "-c",
                          "echo held; read line", nullptr};
    const int rc =
        posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("could not start flock");
    }
    char buf[16];
    const ssize_t n = ::read(out[0], buf, sizeof buf);  // blocks until "held" (or flock died)
    ::close(out[0]);
    if (n <= 0) throw std::runtime_error("flock did not take the lock");
  }

  // Ends the holder and waits for it, so the lock is free on return.
  void release() {
    if (pid_ <= 0) return;
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace quenlix::test
