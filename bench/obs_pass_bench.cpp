// The cost of an OBS link pass that holds a connection and has nothing to add, against a bare
// request round trip over the same client, both to the stand-in OBS server on loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "obs/fake_obs_server.h"
#include "support/temp_dir.h"
#include "obslink/obs_link.h"

using namespace quenlix;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  testing::FakeObs obs;
  test::TempDir data, obs_home;
  const auto file = obs_home.path() / obs::kWsConfigPath;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file)
      << nlohmann::json{{"server_enabled", true}, {"server_port", obs.port()}}.dump();

  // The stand-in serves one connection at a time: the bare client goes first.
  std::chrono::nanoseconds bare_time{};
  {
    auto client = obs::obs_connect(obs.port(), "");
    if (!client) return 1;
    const auto bare_start = Clock::now();
    for (int i = 0; i < rounds; ++i)
      if (!obs::obs_request(*client, "GetVersion", nlohmann::json::object())) return 1;
    bare_time = Clock::now() - bare_start;
  }

  auto shared = Shared::create(data.path());
  {
    Phone p;
    p.serial = "bench";
    p.phone = 1;
    p.kind = "android";
    p.url = "http://127.0.0.1:8565/";
    p.state = "linked";
    std::lock_guard lock(shared->link_state_mutex);
    shared->link_state.phones = {p};
  }
  ObsLinkDeps deps = real_obs_link_deps();
  deps.config_dir = [&] { return std::optional(obs_home.path()); };
  ObsLink link(*shared, deps);
  link.pass();  // connects and adds the phone
  if (!link.connected()) {
    std::fprintf(stderr, "no connection to the stand-in server\n");
    return 1;
  }
  obs.clear_records();
  const auto pass_start = Clock::now();
  for (int i = 0; i < rounds; ++i) link.pass();
  const auto pass_time = Clock::now() - pass_start;
  const auto requests = obs.request_types();
  const bool one_each = requests.size() == static_cast<size_t>(rounds) &&
                        std::all_of(requests.begin(), requests.end(),
                                    [](const auto& t) { return t == "GetVersion"; });

  const auto us = [&](auto d) {
    return std::chrono::duration<double, std::micro>(d).count() / rounds;
  };
  std::printf("passes: %d, requests per pass: %s\n", rounds,
              one_each ? "exactly one GetVersion" : "NOT one each");
  std::printf("pass with nothing to add: %.1f us\n", us(pass_time));
  std::printf("bare GetVersion round trip: %.1f us\n", us(bare_time));
  std::printf("pass / round trip: %.2f\n", us(pass_time) / us(bare_time));
  return one_each ? 0 : 1;
}
