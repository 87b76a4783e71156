#pragma once
// The activity log: every line goes to the log file, dated, and to a ring of the 40 newest
// display lines that the window shows. Logging never fails for the caller.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quenlix::log {

class Logger {
 public:
  static constexpr std::uintmax_t kMaxStartSize = 524'288;
  static constexpr size_t kRingSize = 40;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Deletes a log file larger than 512 KiB (errors ignored); the ring starts empty.
  static Logger create(std::filesystem::path path);
  // The same, with the wall clock replaced (tests).
  static Logger create(std::filesystem::path path, Clock clock);

  Logger(Logger&& other) noexcept;

  // Appends "[%Y-%m-%d %H:%M:%S] message\n" to the file and "%H:%M:%S  message" to the ring,
  // both from one reading of the clock, with the message's control characters escaped
  // (escape_controls in base/text.h), so that every call is one line. Safe from any thread,
  // also under the caller's locks: the ring's lock is the innermost of the application.
  void log(std::string_view message);

  // The display lines, newest first.
  std::vector<std::string> recent() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  Logger(std::filesystem::path path, Clock clock);

  std::filesystem::path path_;
  Clock clock_;
  mutable std::mutex ring_mutex_;
  std::deque<std::string> recent_;
};

}  // namespace quenlix::log
