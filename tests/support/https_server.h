/*
 * Describes canned answers as chainable values and runs a Python HTTPS server as a child process
 * that talks to the test through files in one temporary folder. Construction makes the
 * certificates, forks the server and blocks until it prints its port, so port() and url() are
 * valid as soon as the object exists. From then on set_route() rewrites routes.json for the
 * server, and requests() reads requests.jsonl back. There is no lock inside, so calls to
 * set_route() from several threads need one outside.
 */
#pragma once
// A local HTTPS server for tests (tests/fixtures/https_server): a throwaway CA and a server
// certificate for 127.0.0.1 made with the openssl program, the server on an ephemeral loopback
// port, answers from routes the test sets (or files from a folder), and a record of every
// request. The destructor stops the server by its pid. Link quenlix::test_https.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace quenlix::test {

// One answer. Made with text(), file(), filler() or redirect() and refined with the setters:
// HttpsRoute::filler(1000).chunked().stall(2), HttpsRoute::text("...").drip(0.1).
struct HttpsRoute {
  int status = 200;
  std::string body;                                // text
  std::optional<std::filesystem::path> body_file;  // or this file's bytes
  std::optional<std::uint64_t> body_size;          // or that many 'a' bytes
  bool content_length = true;                      // false: the body is sent chunked
  std::map<std::string, std::string> headers;      // more response headers
  double stall_seconds = 0;                        // a pause between the headers and the body
  double drip_seconds = 0;  // > 0: the body goes one byte at a time, this pause before each

  static HttpsRoute text(std::string body, int status = 200) {
    HttpsRoute r;
    r.body = std::move(body);
    r.status = status;
    return r;
  }
  static HttpsRoute file(std::filesystem::path path, int status = 200) {
    HttpsRoute r;
    r.body_file = std::move(path);
    r.status = status;
    return r;
  }
  static HttpsRoute filler(std::uint64_t size) {
    HttpsRoute r;
    r.body_size = size;
    return r;
  }
  static HttpsRoute redirect(int status, std::string location) {
    HttpsRoute r;
    r.status = status;
    r.headers["Location"] = std::move(location);
    return r;
  }
  HttpsRoute& chunked() {
    content_length = false;
    return *this;
  }
  HttpsRoute& stall(double seconds) {
    stall_seconds = seconds;
    return *this;
  }
  HttpsRoute& drip(double seconds) {
    drip_seconds = seconds;
    return *this;
  }
  // Replaces a header set earlier under exactly this name. The map compares case-sensitively, so
  // "location" would be added beside the "Location" of redirect().
  HttpsRoute& header(const std::string& name, std::string value) {
    headers[name] = std::move(value);
    return *this;
  }
};

struct RecordedRequest {
  std::string path;  // with the query
  std::map<std::string, std::string> headers;
};

class HttpsServer {
 public:
  explicit HttpsServer(std::optional<std::filesystem::path> files = std::nullopt) {
    make_certificates();
    start(files);
  }
  ~HttpsServer() { stop(); }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The CA that signed the server's certificate; give it to the client as its trust.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Replaces the answer for `path` (without the query); takes effect for the next request.
  void set_route(const std::string& path, const HttpsRoute& route) {
    nlohmann::json r = {{"status", route.status},
                        {"content_length", route.content_length},
                        {"headers", route.headers},
                        {"stall_seconds", route.stall_seconds},
                        {"drip_seconds", route.drip_seconds}};
    // One body source is written, in this order of precedence: file, size, text. A route with both
    // body_file and body_size set therefore serves the file.
    if (route.body_file)
      r["body_file"] = route.body_file->string();
    else if (route.body_size)
      r["body_size"] = *route.body_size;
    else
      r["body"] = route.body;
    // The whole table is kept here and written out each time, so routes set earlier stay in force.
    routes_[path] = r;
    const auto tmp = dir_ / "routes.json.tmp";
    write_text(tmp, routes_.dump());
    // A rename within one folder replaces the target in a single step, so a reader finds the old
    // table or the new one but not a half-written file.
    std::filesystem::rename(tmp, dir_ / "routes.json");
  }

  std::vector<RecordedRequest> requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto j = nlohmann::json::parse(line);
      out.push_back({j.at("path").get<std::string>(),
                     j.at("headers").get<std::map<std::string, std::string>>()});
    }
    return out;
  }

 private:
  void openssl(const std::vector<std::string>& args) {
    auto run = platform::run_process("openssl", args, std::chrono::seconds(60));
    if (!run || run->exit_code != 0) {
      throw std::runtime_error("openssl failed: " + (run ? run->err : run.error()));
    }
  }

  void make_certificates() {
    const std::string d = dir_.path().string() + "/";
    // Clients match an IP address against subjectAltName, so the certificate needs this entry. It
    // is supplied at signing because the request made below carries no extensions.
    write_text(dir_ / "server.ext",
               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    // Shared by both key pairs. -nodes leaves the private keys unencrypted, so openssl does not
    // stop to ask for a passphrase.
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), key.begin(), key.end());
    ca.insert(ca.end(), {"-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj",
                         "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"});
    openssl(ca);
    std::vector<std::string> csr = {"req"};
    csr.insert(csr.end(), key.begin(), key.end());
    csr.insert(csr.end(),
               {"-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"});
    openssl(csr);
    openssl({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
             "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile",
             d + "server.ext"});
  }

  // Linux sends the parent-death signal when the thread that forked ends, so the server has to be
  // constructed on a thread that outlives it.
  void start(const std::optional<std::filesystem::path>& files) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     QUENLIX_HTTPS_SERVER_SCRIPT,
                                     "--cert",
                                     (dir_ / "server.pem").string(),
                                     "--key",
                                     (dir_ / "server.key").string(),
                                     "--routes",
                                     (dir_ / "routes.json").string(),
                                     "--requests",
                                     (dir_ / "requests.jsonl").string()};
    if (files) args.insert(args.end(), {"--files", files->string()});
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which must not change from here on. The array
    // is built before the fork because the child of a threaded process should make only
    // async-signal-safe calls before exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Taken before the fork for the check in the child: if the test process dies before prctl is
    // in force, no signal comes, but getppid() then differs.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The server goes with the test process, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now, so a server that dies early shows as end of input.
    // The child is stopped here on failure because a constructor that throws gets no destructor
    // call.
    try {
      port_ = read_port(out[0]);
    } catch (...) {
      ::close(out[0]);
      stop();
      throw;
    }
    ::close(out[0]);
  }

  // Collects output up to the first line break and converts the number at its start. One deadline
  // of 30 seconds covers all reads together, so output that dribbles in does not extend it.
  static std::uint16_t read_port(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string line;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("the HTTPS test server did not report its port");
      }
      char buffer[64];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the HTTPS test server ended at start");
      line.append(buffer, static_cast<std::size_t>(n));
    }
    return static_cast<std::uint16_t>(std::stoi(line));
  }

  void stop() {
    // Without a child pid_ is -1, and kill(-1) would signal every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // waitpid both polls for the exit and reaps the child, so no zombie is left. A server still
    // alive after 200 tries of 50 ms is killed.
    for (int i = 0; i < 200; ++i) {  // 10 s
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  nlohmann::json routes_ = nlohmann::json::object();
};

}  // namespace quenlix::test
