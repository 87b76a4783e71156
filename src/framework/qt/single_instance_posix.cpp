// The lock, the folder and the later launch's side: plain POSIX, no Qt, so a later launch can
// hand over and end before any UI is made.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "framework/single_instance.h"
#include "platform/unique_fd.h"

namespace quenlix::framework {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so it has to come before any other system call that could change it.
std::string sys_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A folder we own, that is no symbolic link and that no one else may enter.
bool private_folder(const std::filesystem::path& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

using platform::UniqueFd;

// Never negative, because poll() takes a negative timeout as "wait for ever". Once the deadline
// has passed, the 0 makes poll() look once and return.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The deadline covers the whole message, not each piece: every round waits only for the time still
// left. If 4 of 10 bytes go out, the next round sends the other 6.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    // Without MSG_NOSIGNAL, a running copy that closes the connection early would end this process
    // by SIGPIPE; now it is an ordinary error.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends the launch and waits for the "k" that says the running copy has it.
bool hand_over(const std::filesystem::path& socket_path, const std::string& message,
               Clock::time_point deadline) {
  // Non-blocking, so that all waiting happens in poll(), where the deadline applies.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte is the closing zero. The copy has no length check of its own:
  // claim_single_instance has already refused paths that do not fit.
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  // A local connect either succeeds at once or fails (no listener yet, backlog full): the
  // caller tries again.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (!send_all(fd.get(), message, deadline)) return false;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char answer = 0;
    const ssize_t n = ::recv(fd.get(), &answer, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A connection closed without an answer gives n == 0 and counts as not handed over.
    return n == 1 && answer == 'k';
  }
}

}  // namespace

Result<std::filesystem::path> single_instance_dir(const std::string& identifier) {
  // A relative value is passed over: it would depend on the current folder, and two launches could
  // then look in different places.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    if (private_folder(runtime)) return std::filesystem::path(runtime);
  }
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // The user's number keeps users who share the temporary folder apart: "app" for user 1000 gives
  // "app-1000".
  const std::filesystem::path dir = temp / (identifier + "-" + std::to_string(::getuid()));
  // An existing folder is the normal case from the second start on; the checks below decide
  // whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(sys_error("Could not create the folder " + dir.string()));
  }
  struct stat st;
  // lstat() does not follow a symbolic link, so a link placed under this name fails the folder
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return fail(sys_error("Could not open " + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return fail("The folder " + dir.string() +
                " belongs to someone else; remove it so that this program can start.");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(sys_error("Could not close the folder " + dir.string() + " to other users"));
  }
  return dir;
}

std::string encode_second_launch(const SecondLaunch& launch) {
  nlohmann::json args = nlohmann::json::array();
  // dump() throws on text that is not UTF-8, and arguments and folder names may hold any bytes, so
  // both are converted first.
  for (const std::string& arg : launch.args) args.push_back(utf8_lossy(arg));
  const std::string body =
      nlohmann::json{{"args", std::move(args)}, {"cwd", utf8_lossy(launch.cwd)}}.dump();
  // The length goes in front as four bytes, highest first, which is how Server::read puts it
  // together: a body of 300 bytes starts with 0, 0, 1, 44.
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string out;
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  return out + body;
}

Result<SecondLaunch> decode_second_launch(const std::string& json) {
  // With exceptions turned off, broken JSON gives a discarded value, which is no object and so
  // fails the test below. That test asks contains() first because [] on a constant object needs
  // the key to exist.
  const auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object() || !value.contains("args") || !value["args"].is_array() ||
      !value.contains("cwd") || !value["cwd"].is_string()) {
    return fail("The message from the other launch is not readable.");
  }
  SecondLaunch launch;
  for (const auto& arg : value["args"]) {
    if (!arg.is_string()) return fail("The message from the other launch is not readable.");
    launch.args.push_back(arg.get<std::string>());
  }
  launch.cwd = value["cwd"].get<std::string>();
  return launch;
}

// Ends in one of three ways: first is set and this process is the running copy; first is empty and
// the running copy has taken the launch; or an error.
Result<ClaimOutcome> claim_single_instance(const std::string& identifier,
                                           const SecondLaunch& launch,
                                           std::chrono::milliseconds patience) {
  auto dir = single_instance_dir(identifier);
  if (!dir) return fail(dir.error());
  const std::filesystem::path lock_path = *dir / (identifier + ".lock");
  const std::filesystem::path socket_path = *dir / (identifier + ".sock");
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail("The path " + socket_path.string() + " is too long for a local socket.");
  }
  // Closed on exec because a child that inherited the descriptor would keep the lock after this
  // program ends. The file itself stays in place: if it were deleted, two launches could each lock
  // a different file of the same name.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return fail(sys_error("Could not open " + lock_path.string()));

  const std::string message = encode_second_launch(launch);
  const auto deadline = Clock::now() + patience;
  for (;;) {
    // Whoever holds the lock is the running copy; the system lets go of it when that copy
    // ends, however it ends.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      ClaimOutcome outcome;
      // release() passes the descriptor on to the SingleInstance; if UniqueFd kept it, returning
      // would close it and drop the lock.
      outcome.first.reset(new SingleInstance(lock.release(), socket_path));
      return outcome;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail(sys_error("Could not lock " + lock_path.string()));
    }
    // The running copy may not listen yet (it is starting) or be busy; try until the deadline.
    if (hand_over(socket_path, message, deadline)) return ClaimOutcome{};
    // Tested after the attempt, so even a patience of zero gets one try at the lock and one at the
    // hand-over.
    if (Clock::now() >= deadline) {
      return fail(
          "Another copy of this program is running but did not answer; end it, or try "
          "again in a moment.");
    }
    // The next round tries the lock again too, so if the running copy ends meanwhile, this launch
    // takes its place.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quenlix::framework
