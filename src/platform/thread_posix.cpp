/*
 * Creates pthreads with a name and stack size and hands back an owner for each. The name and
 * function travel to the new thread in a heap block, which the creator owns until the start has
 * succeeded and the thread frees afterwards. The started flag makes sure that a thread is joined
 * or detached only once.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quenlix::platform {
namespace {

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* trampoline(void* arg) noexcept {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Linux keeps 16 bytes including the terminating zero; a longer name makes the call fail.
  const std::string name = start->name.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  start->fn();
  return nullptr;
}

// 0 when the size cannot be a stack at all (it would overflow when rounded up).
std::size_t round_stack(std::size_t bytes) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
  if (bytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) bytes = PTHREAD_STACK_MIN;
  // Keeps the addition in the next line from wrapping round to a tiny size.
  if (bytes > SIZE_MAX - page_size) return 0;
  // With pages of 4096 bytes, 200000 becomes 49 pages, or 200704 bytes.
  return (bytes + page_size - 1) / page_size * page_size;
}

}  // namespace

NamedThread::NamedThread(NamedThread&& other) noexcept
    : id_(other.id_), started_(std::exchange(other.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Lets go of the thread held so far; overwriting its id would leave it neither joined nor
    // detached, and its resources would never be freed.
    detach();
    id_ = other.id_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

NamedThread::~NamedThread() {
  detach();
}

void NamedThread::join() {
  if (!started_) return;
  // Cleared before the wait, so the destructor does not detach a thread that has been joined.
  started_ = false;
  pthread_join(static_cast<pthread_t>(id_), nullptr);
}

void NamedThread::detach() {
  if (!started_) return;
  started_ = false;
  pthread_detach(static_cast<pthread_t>(id_));
}

Result<NamedThread> start_named_thread(const std::string& name, std::size_t stack_bytes,
                                       std::function<void()> fn) {
  static_assert(sizeof(pthread_t) <= sizeof(unsigned long));
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return fail(std::strerror(err));
  int err = 0;
  if (stack_bytes != 0) {
    const std::size_t rounded = round_stack(stack_bytes);
    // The error is kept rather than returned here, so that the attributes are destroyed on every
    // path.
    err = rounded == 0 ? EINVAL : pthread_attr_setstacksize(&attr, rounded);
  }
  auto start = std::make_unique<Start>(Start{name, std::move(fn)});
  pthread_t id{};
  if (err == 0) err = pthread_create(&id, &attr, trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return fail(std::strerror(err));
  // The thread may already have finished and freed the block; release() only forgets the pointer
  // and does not touch what it pointed to.
  start.release();  // the thread owns it now
  NamedThread thread;
  thread.id_ = static_cast<unsigned long>(id);
  thread.started_ = true;
  return thread;
}

}  // namespace quenlix::platform
