#include "obslink/obs_link.h"

#include <algorithm>
#include <set>
#include <thread>

#include "obs/add_phone.h"
#include "obs/running.h"
#include "platform/files.h"

namespace quenlix {

using nlohmann::json;

ObsLinkDeps real_obs_link_deps() {
  return ObsLinkDeps{
      obs::obs_config_dir,
      obs::read_ws_config,
      obs::obs_running,
      [](std::uint16_t port, const std::string& password) {
        return obs::obs_connect(port, password);
      },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

// The URLs are copied, so the result stays valid after pass releases the lock on the rows.
LinkedPhones linked_phone_urls(const std::vector<Phone>& rows) {
  LinkedPhones linked;
  for (const auto& row : rows)
    if (row.state == "linked" && row.phone != 0 && row.url)
      linked.emplace_back(row.phone, *row.url);
  return linked;
}

// Number and URL must both match. A phone that comes back with a new URL, or is missing for one
// pass, therefore counts as not handled and is added again when obs_auto is on.
void prune_handled_urls(std::map<std::uint8_t, std::string>& handled_urls,
                        const LinkedPhones& linked) {
  std::erase_if(handled_urls, [&](const auto& entry) {
    return std::none_of(linked.begin(), linked.end(), [&](const auto& p) {
      return p.first == entry.first && p.second == entry.second;
    });
  });
}

// Only the number counts here, so a phone whose URL changed keeps its last result until the next
// attempt replaces it.
void prune_phone_obs(std::map<std::uint8_t, PhoneObs>& phone_obs, const LinkedPhones& linked) {
  std::erase_if(phone_obs, [&](const auto& entry) {
    return std::none_of(linked.begin(), linked.end(),
                        [&](const auto& p) { return p.first == entry.first; });
  });
}

namespace {

// States without a line, such as "notfound" and "noplugin", change silently. "closed" is logged
// only after "connected", so an OBS that was never open causes no message.
std::optional<std::string> status_line(const std::string& state, const std::string& old_state,
                                       const std::optional<std::string>& version,
                                       const std::optional<std::string>& message) {
  if (state == "off" || state == "off_open")
    return "OBS's connection (WebSocket server) is switched off.";
  if (state == "error") return "OBS: " + message.value_or("");
  if (state == "closed") {
    if (old_state == "connected") return "OBS closed.";
    return std::nullopt;
  }
  if (state == "connected") return "Connected to OBS " + version.value_or("") + ".";
  if (state == "badpassword") return "OBS refused the password in its own settings file.";
  return std::nullopt;
}

}  // namespace

// Takes status_mutex itself, so callers must not hold it. As only state and version are compared,
// an "error" that repeats on every pass with a different text is logged once, while the stored
// message still follows the latest one.
void set_obs_status(Shared& shared, const std::string& state, std::optional<std::string> version,
                    std::optional<std::string> message) {
  std::lock_guard lock(shared.obs_link.status_mutex);
  ObsStatus& status = shared.obs_link.status;
  if (status.state != state || status.version != version) {
    // Must run before status.state is overwritten, because status_line needs the old state to
    // recognise a lost connection.
    if (auto line = status_line(state, status.state, version, message)) shared.logger.log(*line);
    status.state = state;
  }
  status.version = std::move(version);
  status.message = std::move(message);
}

ObsLink::ObsLink(Shared& shared, ObsLinkDeps deps) : shared_(shared), deps_(std::move(deps)) {}

// Resetting the client closes the connection, and the empty client_ makes the next pass start
// again from the configuration.
void ObsLink::drop_client() {
  client_.reset();
  set_obs_status(shared_, "closed", std::nullopt, std::nullopt);
}

void ObsLink::pass() {
  LinkedPhones linked;
  {
    std::lock_guard lock(shared_.link_state_mutex);
    linked = linked_phone_urls(shared_.link_state.phones);
  }
  prune_handled_urls(handled_urls_, linked);
  {
    std::lock_guard lock(shared_.obs_link.phone_obs_mutex);
    prune_phone_obs(shared_.obs_link.phone_obs, linked);
  }
  // Two separate tests rather than an else: a connection made by work_out_state is used in the
  // same pass.
  if (!client_) work_out_state();
  if (client_) with_client(linked);
}

// Goes from the cheapest check to the dearest, and the first obstacle decides the status. The
// folder and the file are read again on every call, so a changed port or password takes effect
// without a restart.
void ObsLink::work_out_state() {
  const auto dir = deps_.config_dir();
  if (!dir) return set_obs_status(shared_, "notfound", std::nullopt, std::nullopt);
  const auto config = deps_.read_config(*dir);
  if (!config) return set_obs_status(shared_, "noplugin", std::nullopt, std::nullopt);
  // The two states tell whether OBS is running while its server is off; obs_turn_on refuses in the
  // "off_open" case.
  if (!config->server_enabled)
    return set_obs_status(shared_, deps_.running() ? "off_open" : "off", std::nullopt,
                          std::nullopt);
  auto client =
      deps_.connect(config->server_port, config->auth_required ? config->server_password : "");
  if (!client) {
    const obs::ObsError& error = client.error();
    if (error.is_closed()) return set_obs_status(shared_, "closed", std::nullopt, std::nullopt);
    if (error.is_bad_password())
      return set_obs_status(shared_, "badpassword", std::nullopt, std::nullopt);
    return set_obs_status(shared_, "error", std::nullopt, obs::obs_error_display(error));
  }
  // An ObsClient can only be moved, so the result is emptied here and the version is read from
  // client_ afterwards.
  client_ = std::move(client).value();
  set_obs_status(shared_, "connected", client_->version, std::nullopt);
}

void ObsLink::with_client(const LinkedPhones& linked) {
  // Read once, so a switch of the setting half way through affects the next pass and not the rest
  // of this one.
  const bool obs_auto = shared_.obs_link.obs_auto.load();
  std::set<std::uint8_t> requested;
  {
    std::lock_guard lock(shared_.obs_link.add_requests_mutex);
    // Works from a copy so that the mutex is free during the slow calls to OBS; a request for
    // another phone that arrives later waits for the next pass.
    requested = shared_.obs_link.add_requests;
  }
  bool attempted = false;
  for (const auto& [n, url] : linked) {
    const auto handled = handled_urls_.find(n);
    // An explicit request always counts. Otherwise obs_auto must be on and this URL not yet
    // handled: with phone 3 recorded under the same URL, nothing is sent.
    const bool wanted = requested.count(n) != 0 ||
                        (obs_auto && (handled == handled_urls_.end() || handled->second != url));
    if (!wanted) continue;
    attempted = true;
    {
      std::lock_guard lock(shared_.obs_link.add_requests_mutex);
      // Removed before the attempt, so a new request made while OBS is working is kept for the
      // next pass instead of being erased with this one.
      shared_.obs_link.add_requests.erase(n);
    }
    const auto outcome = obs::obs_add_phone(*client_, n, url);
    if (outcome) {
      handled_urls_[n] = url;
      {
        std::lock_guard lock(shared_.obs_link.phone_obs_mutex);
        shared_.obs_link.phone_obs[n] = PhoneObs{"in_obs", std::nullopt};
      }
      shared_.logger.log("Phone " + std::to_string(n) + " " +
                         obs::add_outcome_word(outcome.value()) + ": scene \"" +
                         obs::phone_scene_name(n) + "\", source \"" + obs::phone_source_name(n) +
                         "\".");
    } else if (outcome.error().refused()) {
      // A refusal counts as handled, or obs_auto would repeat the same refused attempt on every
      // pass. An explicit request still tries again.
      handled_urls_[n] = url;
      const std::string text = obs::obs_error_display(outcome.error());
      shared_.logger.log("Phone " + std::to_string(n) + ": " + text);
      std::lock_guard lock(shared_.obs_link.phone_obs_mutex);
      shared_.obs_link.phone_obs[n] = PhoneObs{"error", text};
    } else {
      // The connection is in no known state; the phones after this one wait for the next.
      return drop_client();
    }
  }
  // Attempts have already shown that the connection works. An idle pass sends GetVersion instead,
  // as a closed OBS would otherwise go unnoticed until the next phone.
  if (attempted) return;
  if (!obs::obs_request(*client_, "GetVersion", json::object())) drop_client();
}

void obs_link_loop(Shared& shared, ObsLinkDeps deps, std::optional<std::uint64_t> passes) {
  // Copied before deps is moved into the link; afterwards deps.sleep could be empty, and calling
  // it would throw.
  auto sleep = deps.sleep;
  ObsLink link(shared, std::move(deps));
  // A limit of 3 gives three passes and three pauses, and 0 gives none. The link lives outside the
  // loop so that its connection and handled URLs last from pass to pass.
  for (std::uint64_t done = 0; !passes || done < *passes; ++done) {
    link.pass();
    sleep(kObsPassPause);
  }
}

void obs_thread_main(Shared& shared) {
  obs_link_loop(shared, real_obs_link_deps());
  // Also keeps the [[noreturn]] promise, since obs_link_loop can return when it is given a limit.
  std::abort();  // the loop has no end
}

// The flag is what with_client reads, and status.auto_ is a separate copy under its own mutex, so
// both must change together. After switching on, the next connected pass also adds phones linked
// earlier that have no handled URL.
void apply_obs_auto(Shared& shared, bool on) {
  shared.obs_link.obs_auto.store(on);
  {
    std::lock_guard lock(shared.obs_link.status_mutex);
    shared.obs_link.status.auto_ = on;
  }
  // The folder is the application's own; a failed write keeps the setting for this run.
  (void)platform::replace_file(shared.dir / kSettingsFileName,
                               on ? R"({"obs_auto":true})" : R"({"obs_auto":false})");
  shared.logger.log(on ? "Phones go into OBS by themselves."
                       : "Phones go into OBS only with the Add to OBS button.");
}

Status obs_turn_on(Shared& shared, const obs::ObsSystem& system) {
  return obs::obs_turn_on(shared.logger, system);
}

}  // namespace quenlix
