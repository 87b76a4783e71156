/*
 * Turns one named value from a command's JSON arguments into a C++ value or a rejection text. Each
 * decoder looks its key up through find_key, where arguments that are no object and an absent key
 * give the same null, then checks the JSON kind before reading the value. Errors go through
 * `invalid`, which keeps their wording uniform.
 */
#include "lib/arguments.h"

#include <cmath>

namespace quenlix {
namespace {

Error invalid(std::string_view command, std::string_view key, std::string_view why) {
  return fail("command " + std::string(command) + ": argument `" + std::string(key) + "` " +
              std::string(why));
}

constexpr std::string_view kMissing = "is missing";

// The value under `key`, or null when the arguments are no object or lack the key.
const nlohmann::json* find_key(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

Result<std::uint8_t> phone_argument(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json* v = find_key(args, "phone");
  if (v == nullptr) return invalid(command, "phone", kMissing);
  const char* range = "must be a whole number from 0 to 255";
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > 255) return invalid(command, "phone", range);
    return static_cast<std::uint8_t>(n);
  }
  // Holds negative numbers such as -1, and also non-negative ones that C++ code stored from a
  // signed int.
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0 || n > 255) return invalid(command, "phone", range);
    return static_cast<std::uint8_t>(n);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The negated range also rejects NaN, for which both comparisons are false. 7.0 passes and
    // gives 7; 7.5 fails the floor test.
    if (!(d >= 0 && d <= 255) || std::floor(d) != d) return invalid(command, "phone", range);
    return static_cast<std::uint8_t>(d);
  }
  return invalid(command, "phone", range);
}

Result<bool> on_argument(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json* v = find_key(args, "on");
  if (v == nullptr) {
    return invalid(command, "on", kMissing);
  }
  // Nothing is converted: 0, 1 and "true" are rejected.
  if (!v->is_boolean()) return invalid(command, "on", "must be true or false");
  return v->get<bool>();
}

Result<std::string> text_argument(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json* v = find_key(args, "text");
  if (v == nullptr) {
    return invalid(command, "text", kMissing);
  }
  if (!v->is_string()) return invalid(command, "text", "must be a string");
  return v->get<std::string>();
}

}  // namespace quenlix
