#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string Bom = "\xEF\xBB\xBF";
const char* LogName = "DS18B20_Gradovik.log";

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "gradovik-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    CloseLogFile();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  static std::string Contents(const fs::path& path = LogName) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Create(const std::string& contents) {
    std::ofstream(LogName, std::ios::binary) << contents;
  }

  fs::path previous_;
  fs::path dir_;
};

// "[dd/mm/yyyy hh:ii:ss]  " + message + LF.
const std::regex StampedLine(R"(\[(\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d)\]  (.*)\n)");

TEST_F(LogFileTest, NewFileStartsWithMarkAndLaterRunsAppendWithoutOne) {
  const std::time_t before = std::time(nullptr);
  WriteLogLine("28-000005C4B3A2-2F  —  23.5 °C");
  const std::time_t after = std::time(nullptr);
  std::string text = Contents();
  ASSERT_EQ(text.rfind(Bom, 0), 0u);
  std::smatch line;
  const std::string first = text.substr(Bom.size());
  ASSERT_TRUE(std::regex_match(first, line, StampedLine)) << first;
  EXPECT_EQ(line[7], "28-000005C4B3A2-2F  —  23.5 °C");
  std::tm stamp{};
  stamp.tm_mday = std::stoi(line[1]);
  stamp.tm_mon = std::stoi(line[2]) - 1;
  stamp.tm_year = std::stoi(line[3]) - 1900;
  stamp.tm_hour = std::stoi(line[4]);
  stamp.tm_min = std::stoi(line[5]);
  stamp.tm_sec = std::stoi(line[6]);
  stamp.tm_isdst = -1;
  const std::time_t written = std::mktime(&stamp);
  EXPECT_GE(written, before - 1);  // local time, as the clock read it
  EXPECT_LE(written, after + 1);

  CloseLogFile();  // the next program run
  WriteLogLine("second");
  text = Contents();
  EXPECT_EQ(text.find(Bom, 1), std::string::npos);
  EXPECT_EQ(text.rfind(first, Bom.size()), Bom.size()) << "the first line stays as it was";
  EXPECT_TRUE(std::regex_match(text.substr(Bom.size() + first.size()), StampedLine));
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
    EXPECT_TRUE(std::regex_match(text.substr(c.expectedStart.size()), StampedLine)) << text;
    fs::remove(LogName);
  }
}

TEST_F(LogFileTest, LineBreaksInMessageBecomeSpacesAndEmptyMessageIsBareLine) {
  WriteLogLine("a\r\nb\nc\rd");
  WriteLogLine("");
  const std::string text = Contents().substr(Bom.size());
  const size_t end = text.find('\n');
  ASSERT_NE(end, std::string::npos);
  std::smatch line;
  const std::string first = text.substr(0, end + 1);
  ASSERT_TRUE(std::regex_match(first, line, StampedLine)) << text;
  EXPECT_EQ(line[7], "a  b c d");
  EXPECT_EQ(text.substr(end + 1), "\n");
}

TEST_F(LogFileTest, FailedOpenLosesTheLineAndTheNextLineRetries) {
  fs::create_directory(LogName);  // a directory cannot be opened for writing
  WriteLogLine("lost");
  fs::remove(LogName);
  WriteLogLine("kept");
  const std::string text = Contents();
  ASSERT_EQ(text.rfind(Bom, 0), 0u);
  std::smatch line;
  const std::string rest = text.substr(Bom.size());
  ASSERT_TRUE(std::regex_match(rest, line, StampedLine)) << text;
  EXPECT_EQ(line[7], "kept");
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
