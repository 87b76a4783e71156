/*
 * Runs a function on a detached std::thread and turns the exception of a failed start into an
 * error value.
 */
#include "platform/thread.h"

#include <system_error>
#include <thread>

namespace quenlix::platform {

Status start_detached_thread(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
  return success();
}

}  // namespace quenlix::platform
