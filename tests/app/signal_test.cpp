// The real program ended by Ctrl+C, kill and the session's end: each saves the settings
// and ends with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/work_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::WorkDir;
using testsupport::WriteFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The worker thread exists: start-up has passed the point where the handlers are bound.
bool WorkerRuns(pid_t pid) {
  // With the error code, a process that has already gone gives an empty range instead of an
  // exception, so the answer is false.
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    // A prefix test, since comm ends with a newline; the name's 15 characters are the most the
    // kernel keeps for a thread.
    if (ReadFile(task.path() / "comm").rfind("gradovik-worker", 0) == 0) return true;
  }
  return false;
}

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once even with a zero limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SignalTest : public testing::TestWithParam<int> {};

TEST_P(SignalTest, SavesTheSettingsAndExitsWithStatusZero) {
  WorkDir dir;
  const fs::path program = dir.path() / "gradovik";
  fs::copy_file(GRADOVIK_BINARY, program);
  // Deliberately not in the form the program writes: "interval=7" must come back as "Interval =
  // 7", which proves that the file was saved and not just left alone.
  const std::string handEdited = "port = /nonexistent/ttyGRADOVIK\ninterval=7\n";
  WriteFile(dir.path() / "Gradovik.ini", handEdited);
  fs::current_path("/");  // the program must find its file next to itself

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit keeps the forked copy from running the test process's
    // exit handlers.
    _exit(127);
  }
  ASSERT_TRUE(WaitUntil([&] { return WorkerRuns(pid); }, 10s));
  ASSERT_EQ(kill(pid, GetParam()), 0);
  int status = 0;
  // WNOHANG returns 0 while the child still runs, so a hang ends at the limit instead of blocking
  // the test.
  ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string saved = ReadFile(dir.path() / "Gradovik.ini");
  EXPECT_EQ(saved.rfind("\xEF\xBB\xBF\nPort = /nonexistent/ttyGRADOVIK\nInterval = 7\n", 0), 0u)
      << saved;
}

INSTANTIATE_TEST_SUITE_P(ShutdownSignals, SignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           // Names the cases INT, TERM and HUP.
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
