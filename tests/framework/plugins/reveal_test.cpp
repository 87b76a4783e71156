// Showing a file in the file manager without a FileManager1 service on the session bus (the test
// runs on a private X server and bus): the folder goes to xdg-open (a stand-in on PATH here),
// and its exit status decides the answer.
#include <signal.h>
#include <sys/stat.h>

#include <QGuiApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "framework/reveal.h"
#include "support/temp_dir.h"

namespace quenlix::framework {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// A GUI application, as the real one is; one for the whole test program.
void ensure_application() {
  static int argc = 1;
  static char name[] = "reveal_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  (void)app;
}

// An xdg-open that notes its process id and argument, then runs `body`.
void write_opener(const std::filesystem::path& bin, const std::filesystem::path& record,
                  const std::string& body) {
  std::filesystem::create_directories(bin);
  const auto opener = bin / "xdg-open";
  test::write_text(opener, "#!/bin/sh\necho \"$$ $1\" > '" + record.string() + ".tmp'\nmv '" +
                               record.string() + ".tmp' '" + record.string() + "'\n" + body +
                               "\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
}

bool wait_for_file(const std::filesystem::path& file) {
  for (int i = 0; i < 600; ++i) {  // 30 s
    if (std::filesystem::exists(file)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(DesktopReveal, WithoutAFileManagerServiceTheOpenersExitStatusDecides) {
  TempDir dir;
  ensure_application();
  const auto data = dir / "Quenlix";
  const auto log = data / "quenlix-desktop.log";
  test::write_text(log, "[2027-01-01 10:00:00] line\n");
  const std::string no_file_manager = "No file manager could show " + log.string() + ".";

  const struct {
    const char* name;
    std::string opener;  // empty: no xdg-open on PATH at all
    bool shown;
    bool still_running;  // then ended here, by its process id
    bool slow;           // runs long enough that the event loop must turn meanwhile
  } cases[] = {
      {"the opener opens the folder", "exit 0", true, false, false},
      {"the opener finds no method",
       "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3", false, false,
       false},
      {"the opener finds no method after a while", "sleep 0.5; exit 3", false, false, true},
      {"the opener is killed", "kill -9 $$", false, false, false},
      {"the opener stays in front past the wait", "exec sleep 30", true, true, true},
      {"there is no opener", "", false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "case" + std::to_string(++n);
    const auto bin = dir / folder / "bin";
    const auto record = dir / folder / "called";
    if (!c.opener.empty()) write_opener(bin, record, c.opener);
    std::filesystem::create_directories(bin);
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

    // Reveal runs on the UI thread: the window, the tray and the page go on meanwhile.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(50);
    DesktopRevealer revealer(1500ms);
    const auto start = std::chrono::steady_clock::now();
    const Status shown = revealer.reveal(log);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ticker.stop();
    if (c.slow) {
      EXPECT_GE(ticks, 5) << "the event loop stood still while the opener ran";
    }
    EXPECT_EQ(shown.ok(), c.shown) << (shown ? "shown" : shown.error());
    if (!c.shown) {
      EXPECT_EQ(shown.error(), no_file_manager);
    }
    if (c.opener.empty()) continue;

    ASSERT_TRUE(wait_for_file(record));
    const std::string called = test::read_text(record);
    const auto space = called.find(' ');
    ASSERT_NE(space, std::string::npos) << called;
    EXPECT_EQ(called.substr(space + 1), data.string() + "\n");
    // Not yet reaped, so the id is still that child's.
    if (c.still_running) ::kill(std::stoi(called.substr(0, space)), SIGKILL);
  }
}

}  // namespace
}  // namespace quenlix::framework
