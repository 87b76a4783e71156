#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "platform/process.h"

extern char** environ;

namespace quenlix::platform {
namespace {

using Clock = std::chrono::steady_clock;


// A pipe whose ends are close-on-exec and above 0-2, so that the child's dup2 onto 0-2 can
// never clobber one of them.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int& fd : fds) {
    if (fd <= 2) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = moved;
    }
  }
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return read_end.is_open() && write_end.is_open();
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

enum class Read { Some, Nothing, End };

// What a run keeps of the child's two outputs, held to the output limit together.
class Capture {
 public:
  Capture(ProcessOutput& result, std::optional<std::size_t> limit)
      : result_(result), room_(limit.value_or(std::numeric_limits<std::size_t>::max())) {}

  // One read call, so that a child that never stops writing still lets the caller look at the
  // clock and the limit between reads. Bytes past the limit are dropped.
  Read read_once(int fd, bool is_out) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        const std::size_t got = static_cast<std::size_t>(n);
        const std::size_t kept = std::min(got, room_);
        (is_out ? result_.out : result_.err).append(buf, kept);
        room_ -= kept;
        if (kept < got) result_.too_much_output = true;
        return Read::Some;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::Nothing;
      return Read::End;
    }
  }

  // What is left in the pipe once the child has exited (something it started may still be
  // writing, so this too stops at the limit).
  void drain(int fd, bool is_out) {
    while (!result_.too_much_output && read_once(fd, is_out) == Read::Some) {
    }
  }

 private:
  ProcessOutput& result_;
  std::size_t room_;
};

struct SpawnGuard {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // The child starts with default signal handling and nothing blocked, whatever this process
  // set up (an ignored SIGPIPE, say).
  explicit SpawnGuard(short extra_flags = 0) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
  }
  // The last file action: the child keeps none of our descriptors from 3 on (those other code
  // in this process opened without close-on-exec stay ours).
  void close_the_rest() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
  ~SpawnGuard() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnGuard(const SpawnGuard&) = delete;
  SpawnGuard& operator=(const SpawnGuard&) = delete;
};

// The argument vector of exec: the program, the arguments, a null. Points into both.
std::vector<char*> exec_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

bool waitpid_retry(pid_t pid, int& status, int flags, pid_t& got) {
  for (;;) {
    got = ::waitpid(pid, &status, flags);
    if (got >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// A process may end while we read its /proc entry; that reads as "gone", never as an
// exception (the stream library throws on such read errors).
std::optional<std::string> read_proc_file(int pid, const char* name) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/" + name);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

Result<ProcessOutput> run_process(const std::filesystem::path& exe,
                                  const std::vector<std::string>& args,
                                  std::optional<std::chrono::milliseconds> time_limit,
                                  std::optional<std::size_t> output_limit) {
  UniqueFd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
    return fail(std::strerror(errno));
  }

  SpawnGuard spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), 2);
  spawn.close_the_rest();

  const std::string program = exe.string();
  std::vector<char*> argv = exec_argv(program, args);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  const int rc =
      search
          ? ::posix_spawnp(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ)
          : ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
  if (rc != 0) return fail(std::strerror(rc));
  out_write.reset();
  err_write.reset();
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  ProcessOutput result;
  Capture capture(result, output_limit);
  const bool bounded = time_limit.has_value();
  const Clock::time_point deadline =
      Clock::now() + time_limit.value_or(std::chrono::milliseconds(0));
  int status = 0;
  bool reaped = false;

  // Both pipes are read until they end. A child that has exited while something it started
  // still holds a pipe open is noticed at the next quiet moment; what it wrote is in the pipe
  // already, so that is read and the wait ends there. Both limits are looked at before every
  // wait, so neither a busy pipe nor a quiet one can hold the run past them.
  while (out_read.is_open() || err_read.is_open()) {
    if (result.too_much_output) break;
    if (bounded && Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    int wait_ms = 100;
    if (bounded) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
          0, std::min<std::chrono::milliseconds::rep>(wait_ms, left.count())));
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_read.is_open()) fds[n++] = {out_read.get(), POLLIN, 0};
    if (err_read.is_open()) fds[n++] = {err_read.get(), POLLIN, 0};
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        const bool is_out = fds[i].fd == out_read.get();
        if (capture.read_once(fds[i].fd, is_out) == Read::End) {
          (is_out ? out_read : err_read).reset();
        }
      }
      continue;
    }
    pid_t got = 0;
    if (waitpid_retry(pid, status, WNOHANG, got) && got == pid) {
      reaped = true;
      if (out_read.is_open()) capture.drain(out_read.get(), true);
      if (err_read.is_open()) capture.drain(err_read.get(), false);
      break;
    }
  }

  // Output past the limit may come just before both pipes end; the child is stopped all the same.
  if (result.too_much_output && !reaped) ::kill(pid, SIGKILL);

  // Both outputs have ended: what is left is the exit itself, bounded by the same limit.
  while (!reaped && !result.timed_out && !result.too_much_output) {
    pid_t got = 0;
    if (!bounded) {
      if (!waitpid_retry(pid, status, 0, got)) return fail(std::strerror(errno));
      reaped = true;
      break;
    }
    if (!waitpid_retry(pid, status, WNOHANG, got)) return fail(std::strerror(errno));
    if (got == pid) {
      reaped = true;
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  if (!reaped) {
    pid_t got = 0;
    if (!waitpid_retry(pid, status, 0, got)) return fail(std::strerror(errno));
  }
  result.exit_code = exit_code_of(status);
  return result;
}

namespace {

// The child of start_detached, not yet reaped.
Result<pid_t> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                             bool search) {
  // A session of its own: the terminal or session manager that ends us leaves it running.
  SpawnGuard spawn(POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
  spawn.close_the_rest();

  const std::string program = exe.string();
  std::vector<char*> argv = exec_argv(program, args);
  pid_t pid = -1;
  // glibc reports a failed exec here (it waits for the exec before returning). A file just
  // written may still be open for writing in a child another thread is starting ("text file
  // busy") until that child's exec: try again briefly.
  int rc = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    rc = search ? ::posix_spawnp(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(),
                                 environ)
                : ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(),
                                environ);
    if (rc != ETXTBSY) break;
    ::usleep(10000);
  }
  if (rc != 0) return fail(std::strerror(rc));
  return pid;
}

// Nobody else waits for the child, so it would stay a zombie while we run: reap it when it
// ends, and hand its exit code to whoever still listens.
void reap_later(pid_t pid, std::shared_ptr<std::promise<int>> exited) {
  std::thread([pid, exited = std::move(exited)] {
    int status = 0;
    pid_t got = 0;
    waitpid_retry(pid, status, 0, got);
    if (exited) exited->set_value(exit_code_of(status));
  }).detach();
}

}  // namespace

Result<int> start_detached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  auto pid = spawn_detached(exe, args, false);
  if (!pid) return fail(pid.error());
  reap_later(*pid, nullptr);
  return static_cast<int>(*pid);
}

Result<std::optional<int>> start_detached_and_wait(const std::filesystem::path& exe,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds wait) {
  auto pid = spawn_detached(exe, args, exe.string().find('/') == std::string::npos);
  if (!pid) return fail(pid.error());
  auto exited = std::make_shared<std::promise<int>>();
  auto code = exited->get_future();
  reap_later(*pid, std::move(exited));
  if (code.wait_for(wait) != std::future_status::ready) return std::optional<int>();
  return std::optional<int>(code.get());
}

std::vector<int> user_process_ids() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  const uid_t me = ::getuid();
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0) continue;
    if (st.st_uid == me) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  return pids;
}

std::optional<std::string> process_executable_name(int pid) {
  std::error_code ec;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    // An executable replaced on disk since it was started (a package update, say).
    constexpr std::string_view deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted)) {
      name.resize(name.size() - deleted.size());
    }
    if (!name.empty()) return name;
  }
  // Kernel threads and processes of other users hide their executable; their short name
  // (cut to 15 bytes) is still there.
  std::optional<std::string> comm = read_proc_file(pid, "comm");
  if (!comm) return std::nullopt;
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  if (comm->empty()) return std::nullopt;
  return comm;
}

std::optional<std::string> process_command_line(int pid) {
  std::optional<std::string> raw = read_proc_file(pid, "cmdline");
  if (!raw) return std::nullopt;
  while (!raw->empty() && raw->back() == '\0') raw->pop_back();
  for (char& c : *raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

int end_processes_matching(std::string_view needle) {
  const int self = static_cast<int>(::getpid());
  int ended = 0;
  for (int pid : user_process_ids()) {
    if (pid == self) continue;
    const std::optional<std::string> line = process_command_line(pid);
    if (!line || line->find(needle) == std::string::npos) continue;
    if (::kill(pid, SIGTERM) == 0) ++ended;
  }
  return ended;
}

}  // namespace quenlix::platform
