#pragma once
// Threads with a name (visible in ps, top and debuggers) and a chosen stack size, which
// std::thread cannot set.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace quenlix::platform {

// A started thread. Dropping the handle detaches the thread (it then runs to its end on its
// own, like the worker loops that end only with the process); join() waits for it.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  bool joinable() const { return started_; }
  // Waits for the thread's function to return. Only once; afterwards joinable() is false.
  void join();
  // Lets the thread run on without a handle.
  void detach();

 private:
  friend Result<NamedThread> start_named_thread(const std::string&, std::size_t,
                                                std::function<void()>);
  unsigned long id_ = 0;  // pthread_t
  bool started_ = false;
};

// Starts `fn` on a new thread named `name` (the system keeps at most 15 bytes of it) whose
// stack is `stack_bytes` big (0: the system's default; sizes are rounded up to whole pages and
// to the system's minimum). The name is set before `fn` runs. Fails with the system's text
// when the thread cannot be created. An exception leaving `fn` ends the process, as with
// std::thread.
Result<NamedThread> start_named_thread(const std::string& name, std::size_t stack_bytes,
                                       std::function<void()> fn);

// Starts `fn` on a plain thread (no name, the default stack) that nobody waits for. Fails with
// the system's text when the thread cannot be created.
Status start_detached_thread(std::function<void()> fn);

}  // namespace quenlix::platform
