#pragma once
// Child processes and process queries. A child is started from an argument vector (never
// through a shell), with standard input empty, both outputs captured in full and read at the
// same time (so a child that fills one pipe while we wait on the other cannot stall), and no
// descriptor of ours beyond 0-2. On Windows the child also gets CREATE_NO_WINDOW.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quenlix::platform {

struct ProcessOutput {
  int exit_code = 0;  // the child's exit status; 128 + the signal number when a signal ended it
  std::string out;    // standard output, raw bytes
  std::string err;    // standard error, raw bytes
  bool timed_out = false;  // the time limit passed and the child was killed
  // The two outputs together passed the output limit: the child was killed, and what was kept
  // ends at the limit.
  bool too_much_output = false;
};

// Runs `exe` with `args` (not counting the program name) and waits for it to end. An `exe`
// without a slash is looked up on PATH. Fails only when the child cannot be started, with the
// operating system's error text. With a time limit, a child still running when it passes is
// killed (SIGKILL) and the result has `timed_out` set; without one the wait is unbounded. The
// limit counts from the start, also while the child keeps writing. With an output limit, a
// child whose two outputs together grow past it is killed the same way and the result has
// `too_much_output` set; no more than the limit is ever held.
Result<ProcessOutput> run_process(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
    std::optional<std::size_t> output_limit = std::nullopt);

// Starts `exe` with `args` and does not wait for it: the child runs in a session of its own,
// with standard input and both outputs on /dev/null and no descriptor of ours beyond 0-2, and
// it keeps running when this process ends. Returns its process id; fails with the operating
// system's error text when it cannot be started (a missing or non-executable file, say).
Result<int> start_detached(const std::filesystem::path& exe, const std::vector<std::string>& args);

// Starts `exe` as start_detached does (an `exe` without a slash is looked up on PATH) and waits
// at most `wait` for it to end: its exit code (128 + the signal number when a signal ended it),
// or nullopt when it still runs, in which case it is left running and reaped when it ends.
// Fails, like start_detached, when it cannot be started.
Result<std::optional<int>> start_detached_and_wait(const std::filesystem::path& exe,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds wait);

// The process ids of this user's processes (this process included).
std::vector<int> user_process_ids();

// The file name of the process's executable ("obs", "adb"), without folders; nullopt when the
// process is gone or cannot be examined.
std::optional<std::string> process_executable_name(int pid);

// The process's command line, its arguments separated by single spaces; nullopt when the
// process is gone or cannot be examined.
std::optional<std::string> process_command_line(int pid);

// Sends SIGTERM (on Windows: terminates) to every process of this user other than this one
// whose command line contains `needle`. Failures are ignored; returns how many were signalled.
int end_processes_matching(std::string_view needle);

// Windows rules, here so that the Win32 implementation and the tests share them.

// One argument as the Windows C runtime parses it back: wrapped in double quotes when it is
// empty or holds a space, tab or double quote; inner double quotes written as \" and the
// backslashes before them (and before the closing quote) doubled.
std::string windows_quote_argument(std::string_view arg);

// The whole command line: the program and each argument quoted as above, joined by spaces.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace quenlix::platform
