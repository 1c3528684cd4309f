// The termios serial service on a pseudo-terminal: the line settings it applies, the handle
// rules, non-blocking transfer, the wait for input and the speed switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "onewire/serial_service.h"
#include "tests/support/ordinary_user.h"

namespace {

// A pseudo-terminal whose slave side plays the serial device; the test holds the master.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slavePath = ptsname(master);
  }
  void TearDown() override {
    for (int32_t handle : opened) serial.Close(handle);
    close(master);
    for (int fd : extraMasters) close(fd);
  }

  int32_t Open(int32_t port, const std::string& path) {
    const int32_t result = serial.Open(port, path);
    if (result != 0) opened.push_back(port == SerialService::SerialNewHandle ? result : port);
    return result;
  }
  int32_t Open(int32_t port) { return Open(port, slavePath); }

  // The slave path of one more pseudo-terminal: ports are taken exclusively, so a second
  // handle that is open at the same time needs a terminal of its own.
  std::string ExtraPty() {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(grantpt(fd), 0);
    EXPECT_EQ(unlockpt(fd), 0);
    extraMasters.push_back(fd);
    return ptsname(fd);
  }

  // The slave's line settings, as the master side reports them.
  termios SlaveSettings() const {
    termios tio{};
    EXPECT_EQ(tcgetattr(master, &tio), 0);
    return tio;
  }

  speed_t SlaveSpeed() const {
    const termios tio = SlaveSettings();
    EXPECT_EQ(cfgetispeed(&tio), cfgetospeed(&tio));
    return cfgetospeed(&tio);
  }

  // Bytes cross a pseudo-terminal asynchronously: wait (bounded) until `count` arrived.
  int32_t WaitForBytes(int32_t handle, int32_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (serial.BytesWaiting(handle) < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return serial.BytesWaiting(handle);
  }

  SerialService& serial = PosixSerial();
  int master = -1;
  std::string slavePath;
  std::vector<int32_t> opened;
  std::vector<int> extraMasters;
};

TEST_F(PtyTest, OpensRawEightNOneAt115200WithoutFlowControl) {
  const int32_t handle = Open(SerialService::SerialNewHandle);
  ASSERT_GE(handle, 1000);
  const termios tio = SlaveSettings();
  EXPECT_EQ(cfgetispeed(&tio), B115200);
  EXPECT_EQ(cfgetospeed(&tio), B115200);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

TEST_F(PtyTest, TransfersRawBytesWithoutBlocking) {
  const int32_t handle = Open(SerialService::SerialNewHandle);
  ASSERT_NE(handle, 0);
  uint8_t buffer[8] = {};
  EXPECT_EQ(serial.BytesWaiting(handle), 0);
  EXPECT_EQ(serial.Read(handle, buffer, 8), 0);  // nothing there: returns at once

  const uint8_t fromBus[] = {0xF0, 0x0A, 0x0D, 0x03,
                             0x00};  // line-discipline control characters too
  ASSERT_EQ(write(master, fromBus, sizeof fromBus), static_cast<ssize_t>(sizeof fromBus));
  ASSERT_EQ(WaitForBytes(handle, 5), 5);
  EXPECT_EQ(serial.Read(handle, buffer, 8), 5);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), std::vector<uint8_t>(fromBus, fromBus + 5));

  const uint8_t toBus[] = {0xFF, 0x00, 0x0A};
  EXPECT_EQ(serial.Write(handle, toBus, 3), 3);
  pollfd readable{master, POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 5000), 1);
  uint8_t received[3] = {};
  EXPECT_EQ(read(master, received, 3), 3);
  EXPECT_EQ(std::vector<uint8_t>(received, received + 3), std::vector<uint8_t>(toBus, toBus + 3));
}

// poll() reports input as soon as one byte is there; a wait for more must still sleep
// until the rest has come rather than return at once again and again. The bytes it has
// taken in meanwhile stay first in line for the reads.
TEST_F(PtyTest, WaitForInputSleepsUntilAllTheBytesCame) {
  const int32_t handle = Open(SerialService::SerialNewHandle);
  ASSERT_NE(handle, 0);
  const uint8_t first[] = {0x11};
  ASSERT_EQ(write(master, first, 1), 1);
  ASSERT_EQ(WaitForBytes(handle, 1), 1);
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint8_t rest[] = {0x22, 0x33};
    EXPECT_EQ(write(master, rest, 2), 2);
  });
  int calls = 0;
  while (serial.BytesWaiting(handle) < 3 && calls < 100) {
    serial.WaitForInput(handle, 3, 5000);
    ++calls;
  }
  later.join();
  EXPECT_LE(calls, 3);
  uint8_t buffer[4] = {};
  EXPECT_EQ(serial.Read(handle, buffer, 2), 2);
  EXPECT_EQ(serial.BytesWaiting(handle), 1);
  EXPECT_EQ(serial.Read(handle, buffer + 2, 2), 1);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{0x11, 0x22, 0x33}));

  serial.WaitForInput(handle, 1, 1);  // nothing comes: the time runs out
  EXPECT_EQ(serial.BytesWaiting(handle), 0);
}

TEST_F(PtyTest, SwitchesBetweenTheAdaptersSpeeds) {
  const int32_t handle = Open(SerialService::SerialNewHandle);
  ASSERT_NE(handle, 0);
  EXPECT_TRUE(serial.SetSpeed(handle, 9600));
  EXPECT_EQ(SlaveSpeed(), B9600);
  EXPECT_FALSE(serial.SetSpeed(handle, 38400));
  EXPECT_EQ(SlaveSpeed(), B9600);
  EXPECT_TRUE(serial.SetSpeed(handle, 4800));  // a DS2480B's master reset
  EXPECT_EQ(SlaveSpeed(), B4800);
  EXPECT_TRUE(serial.SetSpeed(handle, 57600));
  EXPECT_EQ(SlaveSpeed(), B57600);
  EXPECT_TRUE(serial.SetSpeed(handle, 115200));
  EXPECT_EQ(SlaveSpeed(), B115200);
  EXPECT_EQ(SlaveSettings().c_lflag & ICANON, 0u);  // the rest of the settings stays raw
}

TEST_F(PtyTest, HandlesFollowThePortNumberRules) {
  EXPECT_EQ(Open(7), 1);
  EXPECT_TRUE(serial.IsOpen(7));
  EXPECT_EQ(Open(7), 1);  // reopening a number replaces its port
  const int32_t first = Open(SerialService::SerialNewHandle, ExtraPty());
  const int32_t second = Open(SerialService::SerialNewHandle, ExtraPty());
  EXPECT_GE(first, 1000);
  EXPECT_GT(second, first);
  EXPECT_EQ(serial.Open(1000, slavePath), 0);  // not a port number
  EXPECT_EQ(serial.Open(-3, slavePath), 0);

  serial.SetControlLine(7, ControlLine::Dtr, true);  // refused by a pty, harmlessly
  serial.Close(7);
  EXPECT_FALSE(serial.IsOpen(7));
  uint8_t byte = 0;
  EXPECT_EQ(serial.Write(7, &byte, 1), 0);
  EXPECT_EQ(serial.Read(7, &byte, 1), 0);
  EXPECT_EQ(serial.BytesWaiting(7), 0);
  EXPECT_FALSE(serial.SetSpeed(7, 9600));
  EXPECT_TRUE(serial.IsOpen(first));
}

TEST_F(PtyTest, RefusesWhatIsNoTerminal) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("gradovik-serial-" + std::to_string(getpid()) + "-" + std::to_string(master));
  std::filesystem::create_directories(dir);
  const auto plainFile = dir / "not-a-port";
  std::ofstream(plainFile) << "x";
  EXPECT_EQ(serial.Open(SerialService::SerialNewHandle, plainFile.string()), 0);
  EXPECT_EQ(serial.LastOpenProblem().failure, PortOpenFailure::NotATerminal);
  EXPECT_EQ(serial.Open(SerialService::SerialNewHandle, (dir / "missing").string()), 0);
  EXPECT_EQ(serial.LastOpenProblem().failure, PortOpenFailure::NoSuchDevice);
  EXPECT_EQ(serial.Open(SerialService::SerialNewHandle, (plainFile / "below").string()), 0);
  EXPECT_EQ(serial.LastOpenProblem().failure, PortOpenFailure::NoSuchDevice);
  EXPECT_EQ(serial.Open(3, ""), 0);
  EXPECT_EQ(serial.LastOpenProblem().failure, PortOpenFailure::NoSuchDevice);
  EXPECT_FALSE(serial.IsOpen(3));
  ASSERT_NE(Open(SerialService::SerialNewHandle), 0);
  EXPECT_EQ(serial.LastOpenProblem(), PortOpenProblem{}) << "an open that worked clears it";
  std::filesystem::remove_all(dir);
}

// As an ordinary user (the superuser may open anything): a terminal another program holds
// is busy; one whose mode keeps the user out names its group. 0 when both hold.
int OpenFailuresNameTheirCause() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 2;
  const std::string slave = ptsname(master);
  // Held by another program, exclusively: opened before this process drops its rights.
  const int holder = open(slave.c_str(), O_RDWR | O_NOCTTY);
  if (holder < 0 || ioctl(holder, TIOCEXCL) != 0) return 3;
  testsupport::HandToOrdinaryUser(slave);  // the user may open it: only the holder stops it
  const int locked = posix_openpt(O_RDWR | O_NOCTTY);
  if (locked < 0 || grantpt(locked) != 0 || unlockpt(locked) != 0) return 4;
  const std::string lockedPath = ptsname(locked);
  if (chown(lockedPath.c_str(), 0, 0) != 0 || chmod(lockedPath.c_str(), 0600) != 0) return 5;
  if (!testsupport::BecomeOrdinaryUser()) return 6;
  SerialService& serial = PosixSerial();
  if (serial.Open(SerialService::SerialNewHandle, slave) != 0) return 7;
  if (serial.LastOpenProblem().failure != PortOpenFailure::Busy) return 8;
  if (serial.Open(SerialService::SerialNewHandle, lockedPath) != 0) return 9;
  const PortOpenProblem denied = serial.LastOpenProblem();
  if (denied.failure != PortOpenFailure::PermissionDenied || denied.group != "root") return 10;
  return 0;
}

TEST(PosixSerialOpen, FailuresNameTheirCause) {
  if (geteuid() != 0) GTEST_SKIP() << "making a terminal another user's needs the superuser";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(OpenFailuresNameTheirCause());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run as an ordinary user (the superuser opens exclusive terminals anyway): while the port
// is open no second open gets it, and closing it releases it, also on a pseudo-terminal,
// which keeps the exclusive mark after the last close. 0 when all of that holds.
int ExclusiveWhileOpenReleasedOnClose() {
  if (!testsupport::BecomeOrdinaryUser()) return 2;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 3;
  const std::string slave = ptsname(master);
  SerialService& serial = PosixSerial();
  const int32_t handle = serial.Open(SerialService::SerialNewHandle, slave);
  if (handle == 0) return 4;
  if (serial.Open(SerialService::SerialNewHandle, slave) != 0) return 5;
  serial.Close(handle);
  if (serial.Open(7, slave) == 0) return 6;
  if (serial.Open(7, slave) == 0) return 7;  // a number's old port is released first
  serial.Close(7);
  close(master);
  return 0;
}

// A port opened through a link, as /dev/serial/by-id names an adapter: the service tells
// when the device behind it has gone, and only closing the handle ends that.
struct GoneCase {
  const char* name;
  void (*change)(int& master, const std::string& link, const std::string& other);
  bool gone;
};

class DeviceGone : public PtyTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(DeviceGone, IsToldByHangUpOrByThePathLeadingElsewhere) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("gradovik-gone-" + std::to_string(getpid()) + "-" + GetParam().name);
  std::filesystem::create_directories(folder);
  const std::string link = (folder / "by-id").string();
  std::filesystem::create_symlink(slavePath, link);
  const std::string other = ExtraPty();
  const int32_t handle = Open(SerialService::SerialNewHandle, link);
  ASSERT_NE(handle, 0);
  EXPECT_FALSE(serial.DeviceGone(handle));
  GetParam().change(master, link, other);
  EXPECT_EQ(serial.DeviceGone(handle), GetParam().gone);
  uint8_t byte = 0x55;
  serial.Write(handle, &byte, 1);
  EXPECT_EQ(serial.DeviceGone(handle), GetParam().gone) << "it stays so";
  serial.Close(handle);
  opened.clear();
  EXPECT_FALSE(serial.DeviceGone(handle));
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DeviceGone,
    ::testing::Values(GoneCase{"Nothing", [](int&, const std::string&, const std::string&) {},
                               false},
                      GoneCase{"FarEndHungUp",
                               [](int& master, const std::string&, const std::string&) {
                                 close(master);
                                 master = -1;
                               },
                               true},
                      GoneCase{"PathNamesAnotherDevice",
                               [](int&, const std::string& link, const std::string& other) {
                                 std::filesystem::remove(link);
                                 std::filesystem::create_symlink(other, link);
                               },
                               true},
                      GoneCase{"PathGone",
                               [](int&, const std::string& link, const std::string&) {
                                 std::filesystem::remove(link);
                               },
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PtyExclusiveTest, PortIsHeldExclusivelyAndReleasedOnClose) {
  EXPECT_EXIT(_exit(ExclusiveWhileOpenReleasedOnClose()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
