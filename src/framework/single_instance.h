#pragma once
// One running copy per user. The first copy holds a lock file and listens on a local socket,
// both in a folder only this user can open ($XDG_RUNTIME_DIR, or a 0700 folder of its own in
// the temporary folder). A later launch finds the lock taken, sends its argument list and
// working folder over the socket, waits for the first copy to confirm, and ends. The lock is
// released by the system when the first copy ends in any way, so a socket left behind by a
// killed copy is recognised as stale and replaced.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace quenlix::framework {

struct SecondLaunch {
  std::vector<std::string> args;  // the second launch's argument list, program path first
  std::string cwd;                // its working folder
};

// The folder that holds the lock and the socket: $XDG_RUNTIME_DIR when it is an absolute
// folder owned by this user and closed to others; else <temp>/<identifier>-<uid>, created
// 0700 when missing and refused when someone else owns it.
Result<std::filesystem::path> single_instance_dir(const std::string& identifier);

class SingleInstance;

struct ClaimOutcome {
  // Set when this process is the first copy: keep it for the whole run and call listen()
  // once the Qt application exists. Null when the launch was handed to the running copy.
  std::unique_ptr<SingleInstance> first;
};

// Takes the lock, or hands `launch` to the copy that holds it. `patience` bounds the wait for
// the running copy to accept and confirm (it may be starting up, or busy on its UI thread).
// Needs no Qt application. Fails when the folder is unusable or the running copy never
// confirmed.
Result<ClaimOutcome> claim_single_instance(
    const std::string& identifier, const SecondLaunch& launch,
    std::chrono::milliseconds patience = std::chrono::seconds(10));

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts listening (UI thread, Qt application running or about to run). Each later launch
  // reaches `on_second_launch` on the UI thread, after that launch has been told to end.
  Status listen(std::function<void(SecondLaunch)> on_second_launch);

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend Result<ClaimOutcome> claim_single_instance(const std::string&, const SecondLaunch&,
                                                    std::chrono::milliseconds);
  SingleInstance(int lock_fd, std::filesystem::path socket_path);
  struct Server;
  int lock_fd_;
  std::filesystem::path socket_path_;
  std::unique_ptr<Server> server_;
};

// The message a later launch sends: a 4-byte big-endian length, then JSON
// {"args": [...], "cwd": "..."} (texts that are not UTF-8 are made valid, lossily). The
// running copy answers one byte, "k", once it has taken the message.
std::string encode_second_launch(const SecondLaunch& launch);
Result<SecondLaunch> decode_second_launch(const std::string& json);
inline constexpr std::size_t kMaxSecondLaunchBytes = 1 << 20;

}  // namespace quenlix::framework
