/*
 * Maps command names to bodies in one table and runs the body whose name matches. A body that
 * takes an argument decodes it first and passes a decoding error on unchanged, before it touches
 * any state. The rest of the work is done through the CommandContext, and the outcome is turned
 * into JSON text, with null where success has no value to report.
 */
#include "lib/commands.h"

#include <array>
#include <functional>
#include <mutex>

#include "framework/autostart.h"
#include "framework/clipboard.h"
#include "framework/reveal.h"
#include "lib/arguments.h"
#include "linker/adb_download.h"
#include "linker/legacy.h"
#include "obs/settings.h"
#include "obslink/obs_link.h"
#include "platform/thread.h"
#include "updater/checks.h"
#include "updater/updates.h"

namespace quenlix {
namespace {

using Answer = Result<std::string>;
using Body = std::function<Answer(const nlohmann::json& args, CommandContext& context)>;

const std::string kNull = "null";

std::string json_bool(bool value) {
  return value ? "true" : "false";
}

// For commands whose success carries no value: an error keeps its text, success becomes JSON null.
Answer answer(const Status& status) {
  if (!status) return fail(status.error());
  return kNull;
}

// `name` is only a view, so it must point at text that outlives the table, as the string literals
// below do.
struct Command {
  std::string_view name;
  Body body;
};

// The page's commands.
const std::array<Command, 13>& commands() {
  // Built on the first call and kept from then on. The array size must match the list: with fewer
  // entries the tail would hold an empty Body, and calling one throws.
  static const std::array<Command, 13> table{{
      {"snapshot",
       [](const nlohmann::json&, CommandContext& c) -> Answer {
         return serialize_snapshot(snapshot(c.shared));
       }},
      {"obs_add",
       [](const nlohmann::json& args, CommandContext& c) -> Answer {
         auto phone = phone_argument("obs_add", args);
         if (!phone) return fail(phone.error());
         obs_add(c.shared, *phone);
         return kNull;
       }},
      {"set_obs_auto",
       [](const nlohmann::json& args, CommandContext& c) -> Answer {
         auto on = on_argument("set_obs_auto", args);
         if (!on) return fail(on.error());
         set_obs_auto(c.shared, *on);
         return kNull;
       }},
      {"replace_legacy",
       [](const nlohmann::json&, CommandContext& c) -> Answer {
         return answer(replace_legacy(c.shared));
       }},
      {"download_adb",
       [](const nlohmann::json&, CommandContext& c) -> Answer {
         download_adb(c.shared);
         return kNull;
       }},
      {"obs_turn_on",
       [](const nlohmann::json&, CommandContext& c) -> Answer {
         return answer(obs::obs_turn_on(c.shared.logger));
       }},
      {"copy_text",
       [](const nlohmann::json& args, CommandContext& c) -> Answer {
         auto text = text_argument("copy_text", args);
         if (!text) return fail(text.error());
         return answer(c.clipboard.write_text(*text));
       }},
      {"reveal_log",
       [](const nlohmann::json&, CommandContext& c) -> Answer {
         const std::filesystem::path file = c.shared.logger.path();
         return answer(c.revealer.reveal(file));
       }},
      {"autostart_enabled",
       [](const nlohmann::json&, CommandContext& c) -> Answer {
         return json_bool(autostart_enabled(c.autostart));
       }},
      {"set_autostart",
       [](const nlohmann::json& args, CommandContext& c) -> Answer {
         auto on = on_argument("set_autostart", args);
         if (!on) return fail(on.error());
         // The answer is the state read back after the switch, which can differ from the one asked
         // for.
         auto state = set_autostart(c.shared, c.autostart, *on);
         if (!state) return fail(state.error());
         return json_bool(*state);
       }},
      {"update_status",
       [](const nlohmann::json&, CommandContext& c) -> Answer {
         return serialize_update_status(current_update_status(c.app));
       }},
      {"update_check",
       [](const nlohmann::json&, CommandContext& c) -> Answer {
         // The page learns the outcome from the "update" events. Should no thread start,
         // there is simply no check this time.
         (void)platform::start_detached_thread([app = c.app] { run_manual_check(app); });
         // Null says only that the request was taken; the check may still be running. The thread
         // has its own copy of the handle because the context need not outlive this call.
         return kNull;
       }},
      {"update_install",
       [](const nlohmann::json&, CommandContext& c) -> Answer {
         return answer(install_pending_update(c.app));
       }},
  }};
  return table;
}

}  // namespace

std::optional<Result<std::string>> dispatch_command(std::string_view name,
                                                    const nlohmann::json& args,
                                                    CommandContext& context) {
  // A linear search in table order, so a second entry with the same name would never be reached.
  for (const Command& command : commands()) {
    if (command.name == name) return command.body(args, context);
  }
  return std::nullopt;
}

void obs_add(Shared& shared, std::uint8_t phone) {
  // Only records the request under the mutex that guards the set; the command does not wait for it
  // to be acted on.
  std::lock_guard lock(shared.obs_link.add_requests_mutex);
  shared.obs_link.add_requests.insert(phone);
}

Result<bool> set_autostart(Shared& shared, framework::Autostart& autostart, bool on) {
  const Status switched = on ? autostart.enable() : autostart.disable();
  // Returning here keeps the log line for switches that succeeded.
  if (!switched) return fail(switched.error());
  shared.logger.log(on ? kAutostartOnLine : kAutostartOffLine);
  auto state = autostart.is_enabled();
  // The switch itself has succeeded by now, so if the state cannot be read back, the requested
  // value stands in for it.
  return state ? *state : on;
}

bool autostart_enabled(framework::Autostart& autostart) {
  // A failed query counts as off, so the page gets false and no rejection.
  auto state = autostart.is_enabled();
  return state ? *state : false;
}

}  // namespace quenlix
