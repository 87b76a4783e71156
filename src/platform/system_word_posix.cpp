#include "platform/system_word.h"

namespace quenlix::platform {

std::string system_word() { return "linux"; }

}  // namespace quenlix::platform
