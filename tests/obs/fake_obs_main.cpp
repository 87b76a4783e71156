// The stand-in OBS WebSocket server as a program, for tests of the running application:
//   fake_obs_server [--password P] [--port-file F] [--record F] [--nested-hello DEPTH]
//                   [--nested-reply REQUEST-TYPE]...
// Prints its loopback port on the first line of standard output (and into the port file),
// keeps the requests it received as a JSON array in the record file, and ends on SIGTERM or
// SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "obs/fake_obs_server.h"

int main(int argc, char** argv) {
  quenlix::testing::FakeObsOptions options;
  std::string port_file, record_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--password")
      options.password = argv[i + 1];
    else if (flag == "--port-file")
      port_file = argv[i + 1];
    else if (flag == "--record")
      record_file = argv[i + 1];
    else if (flag == "--nested-hello") {
      options.nested_hello = true;
      options.nested_depth = std::stoul(argv[i + 1]);
    } else if (flag == "--nested-reply")
      options.nested_replies.insert(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  // Blocked before the server's thread starts, so that only sigtimedwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quenlix::testing::FakeObs obs(options);
  if (!port_file.empty()) std::ofstream(port_file) << obs.port() << "\n";
  std::printf("%u\n", static_cast<unsigned>(obs.port()));
  std::fflush(stdout);

  size_t recorded = 0;
  const timespec tick{0, 100'000'000};
  for (;;) {
    const int sig = sigtimedwait(&stop, nullptr, &tick);
    const auto requests = obs.requests();
    if (!record_file.empty() && requests.size() != recorded) {
      nlohmann::json all = nlohmann::json::array();
      for (const auto& r : requests) all.push_back({{"type", r.type}, {"data", r.data}});
      std::ofstream(record_file + ".tmp") << all.dump();
      std::rename((record_file + ".tmp").c_str(), record_file.c_str());
      recorded = requests.size();
    }
    if (sig == SIGTERM || sig == SIGINT) return 0;
  }
}
