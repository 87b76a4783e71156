#include "log/logger.h"

#include <time.h>

#include <system_error>

#include "base/text.h"
#include "platform/files.h"

namespace quenlix::log {
namespace {

std::string local_time(std::chrono::system_clock::time_point at, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

Logger Logger::create(std::filesystem::path path) {
  return create(std::move(path), [] { return std::chrono::system_clock::now(); });
}

Logger Logger::create(std::filesystem::path path, Clock clock) {
  std::error_code ec;
  // A missing file sets ec, so nothing is deleted; a file of exactly 524,288 bytes is kept too.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxStartSize) std::filesystem::remove(path, ec);
  return Logger(std::move(path), std::move(clock));
}

Logger::Logger(std::filesystem::path path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

Logger::Logger(Logger&& other) noexcept
    : path_(std::move(other.path_)), clock_(std::move(other.clock_)) {
  // A mutex cannot be moved, so the new logger has its own and locks the other's while taking its
  // lines.
  std::lock_guard lock(other.ring_mutex_);
  recent_ = std::move(other.recent_);
}

void Logger::log(std::string_view raw_message) {
  const auto now = clock_();
  // Messages quote outside text (a peer's answer, a downloaded manifest): one call stays one
  // line of the file, and nothing in it can pass for a line of ours or steer a terminal.
  const std::string message = escape_controls(raw_message);
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);

  std::string line = "[" + local_time(now, "%Y-%m-%d %H:%M:%S") + "] ";
  line.append(message);
  line.push_back('\n');
  (void)platform::append_to_file(path_, line);  // a log that cannot be written is skipped

  std::string display = local_time(now, "%H:%M:%S") + "  ";
  display.append(message);
  std::lock_guard lock(ring_mutex_);
  recent_.push_back(std::move(display));
  while (recent_.size() > kRingSize) recent_.pop_front();
}

std::vector<std::string> Logger::recent() const {
  std::lock_guard lock(ring_mutex_);
  // New lines are pushed at the back, so walking backwards gives the newest first.
  return {recent_.rbegin(), recent_.rend()};
}

}  // namespace quenlix::log
