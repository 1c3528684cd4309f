#include "log/log.h"
#include "log/log_tail.h"
#include "tests/support/sim_process.h"
#include "tests/support/work_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::WorkDir;
using testsupport::WriteFile;

const std::string Bom = "\xEF\xBB\xBF";
const char* LogName = "DS18B20_Gradovik.log";

class LogFileTest : public ::testing::Test {
 protected:
  void TearDown() override { CloseLogFile(); }

  static std::string Contents(const fs::path& path = LogName) { return ReadFile(path); }
  static void Create(const std::string& contents) { WriteFile(LogName, contents); }

  WorkDir workDir_;  // the log file lies in the current directory
};

// One line "[dd/mm/yyyy hh:ii:ss]  " + message + LF: the stamp's fields and the message.
struct StampedLine {
  std::tm stamp{};
  std::string message;
};

std::optional<StampedLine> ParseLine(const std::string& line) {
  const std::string mask = "[dd/dd/dddd dd:dd:dd]  ";
  if (line.size() < mask.size() + 1 || line.back() != '\n') return std::nullopt;
  for (size_t i = 0; i < mask.size(); ++i) {
    const bool ok = mask[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                   : line[i] == mask[i];
    if (!ok) return std::nullopt;
  }
  StampedLine parsed;
  parsed.message = line.substr(mask.size(), line.size() - mask.size() - 1);
  if (parsed.message.find('\n') != std::string::npos) return std::nullopt;
  std::tm& t = parsed.stamp;
  std::sscanf(line.c_str(), "[%d/%d/%d %d:%d:%d]", &t.tm_mday, &t.tm_mon, &t.tm_year, &t.tm_hour,
              &t.tm_min, &t.tm_sec);
  t.tm_mon -= 1;
  t.tm_year -= 1900;
  t.tm_isdst = -1;
  return parsed;
}

TEST_F(LogFileTest, NewFileStartsWithMarkAndLaterRunsAppendWithoutOne) {
  const std::time_t before = std::time(nullptr);
  WriteLogLine("28-000005C4B3A2-2F  —  23.5 °C");
  const std::time_t after = std::time(nullptr);
  std::string text = Contents();
  ASSERT_EQ(text.rfind(Bom, 0), 0u);
  const std::string first = text.substr(Bom.size());
  std::optional<StampedLine> line = ParseLine(first);
  ASSERT_TRUE(line) << first;
  EXPECT_EQ(line->message, "28-000005C4B3A2-2F  —  23.5 °C");
  const std::time_t written = std::mktime(&line->stamp);
  EXPECT_GE(written, before - 1);  // local time, as the clock read it
  EXPECT_LE(written, after + 1);

  CloseLogFile();  // the next program run
  WriteLogLine("second");
  text = Contents();
  EXPECT_EQ(text.find(Bom, 1), std::string::npos);
  EXPECT_EQ(text.rfind(first, Bom.size()), Bom.size()) << "the first line stays as it was";
  line = ParseLine(text.substr(Bom.size() + first.size()));
  ASSERT_TRUE(line) << text;
  EXPECT_EQ(line->message, "second");
}

TEST_F(LogFileTest, ExistingFileGetsMarkOnlyWhenEmpty) {
  struct Case {
    std::string existing;
    std::string expectedStart;
  };
  for (const Case& c : {Case{"", Bom}, Case{"old line\n", "old line\n"}}) {
    Create(c.existing);
    WriteLogLine("reading");
    CloseLogFile();
    const std::string text = Contents();
    ASSERT_EQ(text.rfind(c.expectedStart, 0), 0u) << text;
    EXPECT_TRUE(ParseLine(text.substr(c.expectedStart.size()))) << text;
    fs::remove(LogName);
  }
}

TEST_F(LogFileTest, LineBreaksInMessageBecomeSpacesAndEmptyMessageIsBareLine) {
  WriteLogLine("a\r\nb\nc\rd");
  WriteLogLine("");
  const std::string text = Contents().substr(Bom.size());
  const size_t end = text.find('\n');
  ASSERT_NE(end, std::string::npos);
  const std::optional<StampedLine> line = ParseLine(text.substr(0, end + 1));
  ASSERT_TRUE(line) << text;
  EXPECT_EQ(line->message, "a  b c d");
  EXPECT_EQ(text.substr(end + 1), "\n");
}

TEST_F(LogFileTest, FailedOpenLosesTheLineAndTheNextLineRetries) {
  fs::create_directory(LogName);  // a directory cannot be opened for writing
  WriteLogLine("lost");
  fs::remove(LogName);
  WriteLogLine("kept");
  const std::string text = Contents();
  ASSERT_EQ(text.rfind(Bom, 0), 0u);
  const std::optional<StampedLine> line = ParseLine(text.substr(Bom.size()));
  ASSERT_TRUE(line) << text;
  EXPECT_EQ(line->message, "kept");
}

// Runs one WriteLogLine on a thread of its own, as the worker would; false when it has not
// returned after 10 s (a line takes microseconds): the worker would have stopped reading.
bool LineReturns(const std::string& message) {
  std::packaged_task<void()> line([message] { WriteLogLine(message); });
  std::future<void> done = line.get_future();
  std::thread(std::move(line)).detach();  // a blocked writer is left behind; the case fails
  return done.wait_for(std::chrono::seconds(10) * testsupport::Slowdown()) ==
         std::future_status::ready;
}

// The state of a hostile case: what it holds open, and what it wrote there itself.
struct LogScene {
  int held = -1;  // the test's own end of a FIFO or a terminal
  std::string heldBytes;
};

// Everything that can be read from fd right now.
std::string Drain(int fd) {
  std::string bytes;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, count);
  return bytes;
}

// A FIFO under the log's name, full (as when its reader stopped reading): a write blocks.
void ArrangeFullFifo(LogScene& scene) {
  ASSERT_EQ(mkfifo(LogName, 0644), 0);
  scene.held = ::open(LogName, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(scene.held, 0);
  const std::string chunk(512, 'f');
  while (::write(scene.held, chunk.data(), chunk.size()) > 0) scene.heldBytes += chunk;
}

// A terminal behind the name (a link to a pty's slave side): lines would arrive at the master.
void ArrangeTerminal(LogScene& scene) {
  scene.held = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(scene.held, 0);
  ASSERT_EQ(grantpt(scene.held), 0);
  ASSERT_EQ(unlockpt(scene.held), 0);
  fs::create_symlink(ptsname(scene.held), LogName);
}

void ArrangeDirectory(LogScene&) {
  fs::create_directory(LogName);
  WriteFile(fs::path(LogName) / "inside", "kept");
}

// The disk full at `bytes` (here: a file size limit): a write stops there part-way.
void FillTheDiskAt(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

// While the file is created and its first line is written; the space is back for the second.
void FillTheDisk(LogScene&) {
  FillTheDiskAt(0);
}

// In the middle of the first line's time stamp, after its mark.
void FillTheDiskInTheFirstLine(LogScene&) {
  FillTheDiskAt(Bom.size() + 10);
}

// In the middle of the second line's message.
void FillTheDiskInTheSecondLine(LogScene&) {
  FillTheDiskAt(fs::file_size(LogName) + 26);
}

void FreeTheDisk(LogScene&) {
  rlimit back{};
  getrlimit(RLIMIT_FSIZE, &back);
  back.rlim_cur = back.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &back), 0);
}

void RotateByRename(LogScene&) {
  fs::rename(LogName, std::string(LogName) + ".1");
}

void RotateByDelete(LogScene&) {
  fs::remove(LogName);
}

// A log whose last line lacks its line feed, as a crash or another program leaves it.
void LeaveLastLineOpen(LogScene&) {
  WriteLogLine("earlier");
  CloseLogFile();
  fs::resize_file(LogName, fs::file_size(LogName) - 1);
}

struct HostileLogCase {
  const char* name;
  void (*arrange)(LogScene&);  // before the first line
  void (*between)(LogScene&);  // between the first and the second line
  // The regular files afterwards and the messages of their lines, each file with its mark.
  std::map<std::string, std::vector<std::string>> files;
  bool heldUntouched = false;  // nothing arrived at what the scene holds
  uint64_t lost = 0;           // lines counted as not written
  const char* cause = "";      // told once of them
};

void Nothing(LogScene&) {}

constexpr const char* NoFile = "это не обычный файл";
constexpr const char* TooLarge = "File too large";

const HostileLogCase HostileLogCases[] = {
    {"full FIFO", ArrangeFullFifo, Nothing, {}, true, 2, NoFile},
    {"terminal", ArrangeTerminal, Nothing, {}, true, 2, NoFile},
    {"directory",
     ArrangeDirectory,
     Nothing,
     {{"DS18B20_Gradovik.log/inside", {}}},
     false,
     2,
     NoFile},
    {"disk full at creation",
     FillTheDisk,
     FreeTheDisk,
     {{LogName, {"second"}}},
     false,
     1,
     TooLarge},
    // A line the disk took in part is taken back: no cut line, none glued to the next.
    {"disk full in a line",
     FillTheDiskInTheFirstLine,
     FreeTheDisk,
     {{LogName, {"second"}}},
     false,
     1,
     TooLarge},
    {"disk full in the last line",
     Nothing,
     FillTheDiskInTheSecondLine,
     {{LogName, {"first"}}},
     false,
     1,
     TooLarge},
    {"last line without its line feed",
     LeaveLastLineOpen,
     Nothing,
     {{LogName, {"earlier", "first", "second"}}}},
    {"rotated by rename",
     Nothing,
     RotateByRename,
     {{LogName, {"second"}}, {"DS18B20_Gradovik.log.1", {"first"}}}},
    {"rotated by delete", Nothing, RotateByDelete, {{LogName, {"second"}}}},
};

// The messages of a log file's lines; nullopt when it does not start with one mark, or a line
// is not a stamped one.
std::optional<std::vector<std::string>> LoggedMessages(const std::string& text) {
  if (text.rfind(Bom, 0) != 0 || text.find(Bom, Bom.size()) != std::string::npos) return {};
  std::vector<std::string> messages;
  for (size_t start = Bom.size(); start < text.size();) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) return {};
    const std::optional<StampedLine> line = ParseLine(text.substr(start, end + 1 - start));
    if (!line) return {};
    messages.push_back(line->message);
    start = end + 1;
  }
  return messages;
}

void PrintTo(const HostileLogCase& c, std::ostream* out) {
  *out << c.name;
}

class HostileLogTest : public LogFileTest, public ::testing::WithParamInterface<HostileLogCase> {
 protected:
  void TearDown() override {
    LogFileTest::TearDown();
    if (scene_.held >= 0) ::close(scene_.held);
    FreeTheDisk(scene_);  // for the cases after, when all run in one process
  }
  LogScene scene_;
};

TEST_P(HostileLogTest, NothingTheUserHadIsLostAndTheWorkerGoesOn) {
  const HostileLogCase& c = GetParam();
  std::vector<std::string> told;
  OnLogTrouble([&](const std::string& line) { told.push_back(line); });
  c.arrange(scene_);
  const uint64_t lostBefore = LogWriteFailures();
  ASSERT_TRUE(LineReturns("first")) << "the worker would be stuck";
  c.between(scene_);
  ASSERT_TRUE(LineReturns("second")) << "the worker would be stuck";

  std::set<std::string> regularFiles;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    if (entry.is_regular_file()) regularFiles.insert(entry.path().lexically_relative(".").string());
  }
  std::set<std::string> expectedFiles;
  for (const auto& [name, messages] : c.files) expectedFiles.insert(name);
  EXPECT_EQ(regularFiles, expectedFiles);
  for (const auto& [name, messages] : c.files) {
    const std::string text = Contents(name);
    if (messages.empty()) {
      EXPECT_EQ(text, "kept") << name;  // the user's own file, untouched
      continue;
    }
    EXPECT_EQ(LoggedMessages(text), messages) << name << ":\n" << text;
  }
  if (c.heldUntouched) {
    EXPECT_TRUE(Drain(scene_.held) == scene_.heldBytes) << "written into";
  }
  OnLogTrouble({});
  EXPECT_EQ(LogWriteFailures() - lostBefore, c.lost);
  const std::vector<std::string> once = {std::string("Лог-файл ") + LogName +
                                         " не записывается: " + c.cause};
  EXPECT_EQ(told, c.lost == 0 ? std::vector<std::string>{} : once);
}

// Reading the tail back where the log's name leads to no regular file: nothing is read, and
// the read never waits (a FIFO without a writer would hold the open for good; /dev/zero
// would give bytes without end).
TEST_F(LogFileTest, TailOfWhatIsNoRegularFileIsNothingAndNeverWaits) {
  const struct {
    const char* name;
    void (*arrange)();
  } cases[] = {
      {"FIFO without a writer", [] { ASSERT_EQ(mkfifo(LogName, 0644), 0); }},
      {"link to /dev/zero", [] { fs::create_symlink("/dev/zero", LogName); }},
      {"directory", [] { fs::create_directory(LogName); }},
  };
  for (const auto& c : cases) {
    c.arrange();
    std::packaged_task<std::pair<bool, int>()> read([] {
      int lines = 0;
      const bool read = ReadLogTail(LogName, 1 << 20, [&](const LoggedReading&) { ++lines; });
      return std::make_pair(read, lines);
    });
    std::future<std::pair<bool, int>> done = read.get_future();
    std::thread reader(std::move(read));
    const bool returned = done.wait_for(std::chrono::seconds(10) * testsupport::Slowdown()) ==
                          std::future_status::ready;
    if (!returned) ::close(::open(LogName, O_WRONLY | O_NONBLOCK));  // lets a FIFO's open go
    reader.join();
    EXPECT_TRUE(returned) << c.name << ": the reader waited";
    EXPECT_EQ(done.get(), std::make_pair(false, 0)) << c.name;
    fs::remove(LogName);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileLogTest, ::testing::ValuesIn(HostileLogCases),
                         [](const ::testing::TestParamInfo<HostileLogCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
