// The worker end to end: the real serial service and clock on the gradovik-sim pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.h"
#include "sim/virtual_bus.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a program; its standard output comes through a pipe when asked for, else goes away.
pid_t Spawn(const std::vector<std::string>& args, int* output) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (output == nullptr) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    if (pipe(pipeFds) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    close(pipeFds[1]);
    *output = pipeFds[0];
  }
  return pid;
}

// Reads the child's output until a line holds `text`, for at most `timeoutMs`.
bool WaitForLine(int fd, const std::string& text, int timeoutMs) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wait{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

int RunToEnd(const std::vector<std::string>& args) {
  const pid_t pid = Spawn(args, nullptr);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The GUI side: fetches and merges every snapshot, and lets the test wait for a reading.
class MergingEvents : public MonitorEvents {
 public:
  explicit MergingEvents(SharedSnapshot& shared) : shared_(shared) {}
  void PostSnapshotReady() override {
    SensorSnapshot fetched = FetchSnapshot(shared_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fetched.changes & SnapshotRecordsChanged) MergeSnapshot(list_, fetched);
    changed_.notify_all();
  }
  void ShowSearchStatus(const std::string&) override {}

  bool WaitForTemperature(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return !list_.empty() && list_[0].cells[ColTemperature].text == text;
    });
  }

 private:
  SharedSnapshot& shared_;
  std::mutex mutex_;
  std::condition_variable changed_;
  SensorList list_;
};

class WorkerOnSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "gradovik-sim-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    link_ = (dir_ / "link").string();
    control_ = (dir_ / "ctl").string();
  }
  void TearDown() override {
    if (sim_ > 0) {
      kill(sim_, SIGTERM);
      waitpid(sim_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
    fs::remove_all(dir_);
    OwResetLink();
  }

  fs::path dir_;
  std::string link_;
  std::string control_;
  pid_t sim_ = -1;
  int output_ = -1;
};

TEST_F(WorkerOnSimTest, ShowsTheReadingAndFollowsItsChange) {
  const RomCode rom = MakeRom(FamilyDS18B20, 0x5C4B3A2);
  sim_ = Spawn({GRADOVIK_SIM_PATH, "--device", "ds18b20 serial=5C4B3A2 temp=21.5", "--control",
                control_, link_},
               &output_);
  ASSERT_GT(sim_, 0);
  ASSERT_TRUE(WaitForLine(output_, "bus ready", 5000));

  OwResetLink();
  OwUsePlatform(PosixSerial(), SystemClock());
  Settings settings;
  settings.knownRoms = {rom};
  settings.portName.Store(link_);
  settings.interval.store(1);
  SharedSnapshot shared;
  MergingEvents events(shared);
  WorkerContext context{settings, shared, events, SystemClock()};
  std::thread worker([&] { MeasurementWorker(context); });

  EXPECT_TRUE(events.WaitForTemperature("21.5 °C", 10s));
  // 30.25 is a tie at one decimal: it shows as 30.2.
  EXPECT_EQ(RunToEnd({GRADOVIK_SIM_PATH, "--send", control_, "set", RomText(rom), "30.25"}), 0);
  EXPECT_TRUE(events.WaitForTemperature("30.2 °C", 10s));

  settings.stopRequested.store(1);
  worker.join();
}

}  // namespace
