#include "log/log.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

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

TEST_F(LogFileTest, FileStaysOpenBetweenLines) {
  WriteLogLine("one");
  // A reopen per line would create a new file under the old name.
  fs::rename(LogName, "moved.log");
  WriteLogLine("two");
  EXPECT_FALSE(fs::exists(LogName));
  const std::string text = Contents("moved.log");
  EXPECT_NE(text.find("]  one\n"), std::string::npos);
  EXPECT_NE(text.find("]  two\n"), std::string::npos);
}

}  // namespace
