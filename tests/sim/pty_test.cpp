// gradovik-sim as a master program sees it: a raw serial port on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/rom_text.h"
#include "sim/virtual_bus.h"
#include "tests/sim/test_master.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/sim_process.h"

namespace {

using testsupport::BecomeOrdinaryUser;
using testsupport::CommandResult;
using testsupport::ProgramCopy;
using testsupport::RunCommand;
using testsupport::SimProcess;
using testsupport::TempDir;
using Bytes = std::vector<uint8_t>;

// The slave end as a master program uses it: raw, speed switched per exchange.
class PtyPort {
 public:
  // Any step that fails leaves raw_ false, which ok() reports. O_NOCTTY keeps the terminal from
  // becoming the test's controlling one, and O_CLOEXEC keeps programs started later from holding
  // the port open.
  explicit PtyPort(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios line{};
    if (fd_ < 0 || tcgetattr(fd_, &line) != 0) return;
    // Without raw mode the terminal would echo input, translate line ends and act on control
    // characters, and bus bytes can have any value.
    cfmakeraw(&line);
    cfsetispeed(&line, B115200);
    cfsetospeed(&line, B115200);
    raw_ = tcsetattr(fd_, TCSANOW, &line) == 0;
  }
  ~PtyPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return raw_; }
  int fd() const { return fd_; }

  // Writes the bytes and collects the echo until `expected` bytes (default: as many as
  // were written) have come or the time is up.
  std::vector<uint8_t> Exchange(int32_t baud, const std::vector<uint8_t>& bytes,
                                int timeoutMs = 5000, size_t expected = 0) {
    // Zero stands for the default, so a caller that expects silence passes a short timeout and
    // gets an empty result when it runs out.
    if (expected == 0) expected = bytes.size();
    // The speed is part of the message: a byte at 9600 is a reset pulse, one at 115200 is a time
    // slot.
    if (baud != baud_) SetSpeed(baud);
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
    std::vector<uint8_t> echo;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (echo.size() < expected && std::chrono::steady_clock::now() < giveUp) {
      pollfd wait{fd_, POLLIN, 0};
      // Waiting in slices of 10 ms lets the loop look at the deadline again when nothing arrives.
      if (poll(&wait, 1, 10) <= 0) continue;
      uint8_t buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n > 0) echo.insert(echo.end(), buffer, buffer + n);
    }
    return echo;
  }
  TestMaster Master() {
    // The master keeps a pointer to this port, so the port must stay alive and in place as long as
    // the master is used.
    return TestMaster(
        [this](int32_t baud, const std::vector<uint8_t>& bytes) { return Exchange(baud, bytes); });
  }

 private:
  void SetSpeed(int32_t baud) {
    termios line{};
    // Reads the current settings first, so that the raw mode set by the constructor survives the
    // change of speed.
    tcgetattr(fd_, &line);
    // Any speed other than 9600 is taken as 115200.
    const speed_t code = baud == 9600 ? B9600 : B115200;
    cfsetispeed(&line, code);
    cfsetospeed(&line, code);
    tcsetattr(fd_, TCSANOW, &line);
    baud_ = baud;
  }

  int fd_ = -1;
  bool raw_ = false;
  // Has to agree with the speed set in the constructor, or the first exchange would skip a switch
  // it needs.
  int32_t baud_ = 115200;
};

const RomCode B20 = MakeRom(SimFamilyDS18B20, 0x000005C4B3A2);
const RomCode S20 = MakeRom(SimFamilyDS18S20, 0x123456);

// The serials must match B20 and S20 above, by which the tests address these devices.
std::vector<std::string> TwoSensors() {
  return {"--device", "ds18b20 serial=0000000005C4B3A2 temp=23.5", "--device",
          "ds18s20 serial=123456 temp=-5 power=parasite"};
}

void ConvertAndWait(TestMaster& master) {
  // Skip ROM addresses both sensors, so one command starts both conversions.
  master.SkipRom();
  master.WriteBytes({0x44});
  // The simulator is a separate process that runs in real time, so this is a real wait, a little
  // over the 750 ms of a full conversion.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
}

bool Exists(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, so a link whose target is gone still counts as existing; stat
  // would report it missing.
  return lstat(path.c_str(), &info) == 0;
}

TEST(PtySimTest, PlaysTheBusForARawMaster) {
  SimProcess sim(GRADOVIK_SIM_PATH, TwoSensors());
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  PtyPort port(sim.link());
  ASSERT_TRUE(port.ok());
  TestMaster master = port.Master();
  // A reset sends F0; a present device pulls the line low in the later bits, which turns the echo
  // into E0.
  EXPECT_EQ(master.Reset(), 0xE0);
  // The search goes bit by bit from the lowest and takes the 0 branch first. Families 10 and 28
  // first differ in bit 3, which is 0 in 10, so the DS18S20 comes first.
  EXPECT_EQ(master.SearchAll(), (std::vector<RomCode>{S20, B20}));
  ConvertAndWait(master);
  const Bytes pad = master.ReadScratchpad(B20);
  // 23.5 * 16 = 376 = 0x0178, low byte first.
  EXPECT_EQ(Bytes(pad.begin(), pad.begin() + 2), (Bytes{0x78, 0x01}));
  EXPECT_EQ(SimCrc8(pad.data(), 8), pad[8]);
  // -5 * 2 = -10, whose low byte is F6.
  EXPECT_EQ(master.ReadScratchpad(S20)[0], 0xF6) << "-5.0 in half degrees";
  master.Select(S20);
  // B4 asks for the power supply; a parasite-powered device answers by pulling the next read slot
  // low.
  master.WriteBytes({0xB4});
  EXPECT_FALSE(master.ReadBit()) << "parasite";
}

TEST(PtySimTest, ControlChannelChangesWhatIsRead) {
  SimProcess sim(GRADOVIK_SIM_PATH, TwoSensors());
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  PtyPort port(sim.link());
  ASSERT_TRUE(port.ok());
  TestMaster master = port.Master();

  const CommandResult set = sim.Send("set 28-000005C4B3A2-2F 30.5");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.output, "ok\n");
  const CommandResult refused = sim.Send("set 28-000005C4B3A2-2F");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output.rfind("error ", 0), 0u) << refused.output;
  // A new temperature shows in the scratchpad after a conversion, not at once.
  ConvertAndWait(master);
  const Bytes pad = master.ReadScratchpad(B20);
  EXPECT_EQ(Bytes(pad.begin(), pad.begin() + 2), (Bytes{0xE8, 0x01})) << "30.5 °C";

  EXPECT_EQ(sim.Send("absent 10-000000123456-C3 on").status, 0);
  // With nobody answering, the line stays high and each read slot returns FF.
  EXPECT_EQ(master.ReadScratchpad(S20), Bytes(9, 0xFF));
  EXPECT_EQ(sim.Send("remove 28-000005C4B3A2-2F").status, 0);
  // The DS18S20 is still configured but absent, so no device answers and F0 comes back unchanged.
  EXPECT_EQ(master.Reset(), 0xF0) << "the only present device is gone";
  EXPECT_EQ(sim.Send("add ds18b20 ABCDEF").output,
            "ok " + SimRomText(MakeRom(0x28, 0xABCDEF)) + "\n");
  EXPECT_EQ(master.SearchAll(), std::vector<RomCode>{MakeRom(0x28, 0xABCDEF)});

  EXPECT_EQ(sim.Send("fault no-echo").status, 0);
  // No echo is expected, so this wait runs its full length; 300 ms keeps it short.
  EXPECT_TRUE(port.Exchange(9600, {0xF0}, 300).empty());
  EXPECT_EQ(sim.Send("fault shorted").status, 0);
  EXPECT_EQ(master.Slots({0xFF, 0xFF}), (Bytes{0x00, 0x00}));
  EXPECT_EQ(sim.Send("fault doubled").status, 0);
  // One byte is sent but two are awaited, so that the second copy is not left over for the next
  // exchange.
  EXPECT_EQ(port.Exchange(115200, {0xFF}, 5000, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(sim.Send("fault none").status, 0);
  EXPECT_EQ(master.Reset(), 0xE0);
}

TEST(PtySimTest, LateEchoComesAfterTheDelay) {
  // The option takes other config lines too, here a fault.
  SimProcess sim(GRADOVIK_SIM_PATH, {"--device", "ds18b20 serial=1", "--device", "fault late"});
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  PtyPort port(sim.link());
  ASSERT_TRUE(port.ok());
  // Load can only delay the echo further, so the lower bound is safe to check.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.Exchange(9600, {0xF0}), Bytes{0xE0});
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(LateEchoDelayMs - 1));
}

TEST(PtySimTest, HeldEchoesComeLateAndInOrder) {
  SimProcess sim(GRADOVIK_SIM_PATH, {"--device", "ds18b20 serial=1", "--device",
                                     "late-echoes 1 60"});  // every byte: the lower bound shows
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  PtyPort port(sim.link());
  ASSERT_TRUE(port.ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.Exchange(115200, {0xFF, 0x00, 0xFF}), (Bytes{0xFF, 0x00, 0xFF}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(59));
  // The count covers the whole run: turning the delays off below leaves it at 3.
  EXPECT_EQ(sim.Send("late-echoes").output, "ok 1 in 1 by 60 ms, 3 held\n");
  EXPECT_EQ(sim.Send("late-echoes off").status, 0);
  EXPECT_EQ(port.Exchange(115200, {0xFF}), Bytes{0xFF});
  EXPECT_EQ(sim.Send("late-echoes").output, "ok off, 3 held\n");
}

TEST(PtySimTest, UnplugHangsUpAndPlugBringsTheBusBackBehindTheSameLink) {
  SimProcess sim(GRADOVIK_SIM_PATH, TwoSensors());
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  PtyPort port(sim.link());
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(port.Master().Reset(), 0xE0);
  EXPECT_EQ(sim.Send("unplug").output, "ok\n");
  EXPECT_FALSE(Exists(sim.link()));
  // No events are requested, since poll reports a hangup regardless; waiting input can't end this
  // wait.
  pollfd hangup{port.fd(), 0, 0};
  EXPECT_EQ(poll(&hangup, 1, 1000), 1);
  EXPECT_NE(hangup.revents & POLLHUP, 0);
  EXPECT_EQ(sim.Send("unplug").status, 1);
  const CommandResult plugged = sim.Send("plug");
  EXPECT_EQ(plugged.output.rfind("ok /dev/pts/", 0), 0u) << plugged.output;
  EXPECT_EQ(sim.Send("plug").status, 1);
  // The old descriptor stays hung up, so a master has to open the link again to reach the new
  // terminal.
  PtyPort again(sim.link());
  ASSERT_TRUE(again.ok());
  TestMaster master = again.Master();
  EXPECT_EQ(master.Reset(), 0xE0);
  EXPECT_EQ(master.SearchAll().size(), 2u);
}

TEST(PtySimTest, MasterCanCloseAndReopen) {
  SimProcess sim(GRADOVIK_SIM_PATH, TwoSensors());
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  // The port closes at the end of each round, so the simulator must outlast the moment when no
  // master holds the terminal.
  for (int round = 0; round < 3; ++round) {
    PtyPort port(sim.link());
    ASSERT_TRUE(port.ok()) << round;
    TestMaster master = port.Master();
    EXPECT_EQ(master.Reset(), 0xE0) << round;
    EXPECT_EQ(master.SearchAll().size(), 2u) << round;
  }
}

TEST(PtySimTest, LinkAndSocketLifecycle) {
  TempDir other;
  // The simulators below reach this same path through "..", which needs their own temp directory
  // to lie beside this one.
  const std::string stale = other.path() + "/bus";
  ASSERT_EQ(symlink("/nonexistent/pts", stale.c_str()), 0);
  {
    // A stale link of an earlier run is replaced, and removed again at SIGTERM.
    SimProcess sim(GRADOVIK_SIM_PATH, {"--control", other.path() + "/ctl"},
                   "../" + std::filesystem::path(other.path()).filename().string() + "/bus");
    ASSERT_TRUE(sim.ready()) << sim.readyLine();
    EXPECT_EQ(std::filesystem::read_symlink(stale).string().rfind("/dev/pts/", 0), 0u);
    EXPECT_TRUE(Exists(other.path() + "/ctl"));
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_FALSE(Exists(stale));
    EXPECT_FALSE(Exists(other.path() + "/ctl"));
  }
  // Anything that is not a link is left alone.
  std::ofstream(stale) << "keep me";
  // The earlier run removed its link, so the path now holds a plain file. The simulator has to
  // give up with status 1 and leave the contents alone.
  SimProcess refused(GRADOVIK_SIM_PATH, {"--control", other.path() + "/ctl"},
                     "../" + std::filesystem::path(other.path()).filename().string() + "/bus");
  EXPECT_FALSE(refused.ready());
  EXPECT_EQ(refused.Stop(), 1);
  std::ifstream kept(stale);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
}

TEST(PtySimTest, TraceDecodesTransactions) {
  TempDir traceDir;
  const std::string tracePath = traceDir.path() + "/trace.txt";
  SimProcess sim(GRADOVIK_SIM_PATH,
                 {"--trace", tracePath, "--device", "ds18b20 serial=0000000005C4B3A2"});
  ASSERT_TRUE(sim.ready()) << sim.readyLine();
  {
    // The block closes the port before the simulator is stopped.
    PtyPort port(sim.link());
    ASSERT_TRUE(port.ok());
    TestMaster master = port.Master();
    master.ReadScratchpad(B20);
    master.Select(B20);
    master.WriteBytes({0xB4});
    master.ReadBit();
  }
  // The trace is read after the process has ended, when nothing more can be written to it.
  EXPECT_EQ(sim.Stop(), 0);
  std::ifstream file(tracePath);
  std::stringstream trace;
  trace << file.rdbuf();
  // The scratchpad shows 0x0550, 85 °C, because no conversion was started. The texts are looked
  // for anywhere, so their order is not checked.
  for (const char* expected :
       {"reset: presence", "Match ROM 28-000005C4B3A2-2F", "Read Scratchpad",
        "scratchpad: 50 05 4B 46 7F FF 0C 10 1C", "Read Power Supply", "power: external"}) {
    EXPECT_NE(trace.str().find(expected), std::string::npos) << expected << "\n" << trace.str();
  }
}

TEST(PtySimTest, CommandLineMistakesAreRefused) {
  // Status 2 means a wrong command line or a control socket that can't be reached; 1 means that
  // the arguments were understood but the bus could not be set up from them.
  EXPECT_EQ(RunCommand({GRADOVIK_SIM_PATH, "--help"}).status, 0);
  EXPECT_NE(RunCommand({GRADOVIK_SIM_PATH, "--help"}).output.find("--control"), std::string::npos);
  EXPECT_EQ(RunCommand({GRADOVIK_SIM_PATH}).status, 2);
  EXPECT_EQ(RunCommand({GRADOVIK_SIM_PATH, "--bogus", "x"}).status, 2);
  TempDir dir;
  EXPECT_EQ(RunCommand({GRADOVIK_SIM_PATH, "--send", dir.path() + "/none.ctl", "list"}).status, 2);
  EXPECT_EQ(RunCommand({GRADOVIK_SIM_PATH, "--device", "ds18b20", dir.path() + "/bus"}).status, 1);
  EXPECT_EQ(
      RunCommand({GRADOVIK_SIM_PATH, "--config", dir.path() + "/missing", dir.path() + "/bus"})
          .status,
      1);
}

// Run by an ordinary user (the superuser opens exclusive terminals anyway): a master program
// that took the port exclusively and ended without releasing it must not lock the bus away
// from the next one. 0 when the next master reaches the bus.
int ReopenAfterAnExclusiveMasterEnded(const std::string& simulator) {
  // Must come first, because an exclusive terminal doesn't keep the superuser out and the check
  // would then prove nothing. Each step that fails has its own number, which the exit status
  // passes on.
  if (!BecomeOrdinaryUser()) return 2;
  SimProcess sim(simulator, {"--device", "ds18b20 serial=1"});
  if (!sim.ready()) return 3;
  const int first = open(sim.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (first < 0 || ioctl(first, TIOCEXCL) != 0) return 4;
  close(first);  // no TIOCNXCL: as when a program crashes
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The simulator may need a moment to notice that the master has gone, so a refused open is tried
  // again for up to 5 s. The first open that succeeds decides: a wrong echo is 5, with no further
  // try.
  while (std::chrono::steady_clock::now() < giveUp) {
    PtyPort port(sim.link());
    if (port.ok()) return port.Exchange(9600, {0xF0}) == Bytes{0xE0} ? 0 : 5;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 6;
}

TEST(PtySimExclusiveTest, AMasterThatEndedExclusiveDoesNotLockTheBusAway) {
  const ProgramCopy simulator(GRADOVIK_SIM_PATH);
  if (simulator.path().empty()) {
    GTEST_SKIP() << "no folder below /tmp from which an ordinary user may run gradovik-sim";
  }
  // The check runs in a child process, so giving up the superuser's rights there doesn't touch the
  // other tests. The function returns, and its simulator object is destroyed, before _exit is
  // called.
  EXPECT_EXIT(_exit(ReopenAfterAnExclusiveMasterEnded(simulator.path())),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
