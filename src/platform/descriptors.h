#pragma once
// The limit on this process's open descriptors (files, sockets, pipes). Each relayed iPhone
// connection holds four, so the usual soft limit of 1024 is soon reached; the hard limit is
// what the system allows. Windows has no such per-process limit: there the raise does nothing.

#include <cstddef>
#include <optional>

#include "base/result.h"

namespace quenlix::platform {

// Raises the soft limit to the hard limit. Called once, early at start-up.
Status raise_descriptor_limit();

// The soft limit in force; nullopt when there is none.
std::optional<std::size_t> descriptor_limit();

}  // namespace quenlix::platform
