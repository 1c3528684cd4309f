// Where the service's files are, from its command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/options.h"

namespace {

TEST(ParseServiceOptions, FilesDefaultBesideTheProgramAndTheSettings) {
  const struct {
    std::vector<std::string> arguments;
    std::string settings;
    std::string log;
    std::string folder;  // for further files: the log's
  } cases[] = {
      {{}, "/opt/g/Gradovik.ini", "/opt/g/DS18B20_Gradovik.log", "/opt/g"},
      {{"--config", "/etc/gradovik/G.ini"},
       "/etc/gradovik/G.ini",
       "/etc/gradovik/DS18B20_Gradovik.log",
       "/etc/gradovik"},
      {{"--config=G.ini"}, "G.ini", "./DS18B20_Gradovik.log", "."},
      {{"--config", "/G.ini", "--log", "/var/lib/g/r.log"},
       "/G.ini",
       "/var/lib/g/r.log",
       "/var/lib/g"},
      {{"--log=/r.log", "--config", "/a/b.ini"}, "/a/b.ini", "/r.log", "/"},
      {{"--config", "/a.ini", "--config", "/b.ini"}, "/b.ini", "/DS18B20_Gradovik.log", "/"},
  };
  for (const auto& c : cases) {
    const ServiceOptions options = ParseServiceOptions(c.arguments, "/opt/g");
    ASSERT_EQ(options.action, ServiceAction::Run) << options.error;
    EXPECT_EQ(options.paths.settingsFile, c.settings);
    EXPECT_EQ(options.paths.logFile, c.log);
    EXPECT_EQ(options.paths.dataFolder, c.folder);
  }
}

TEST(ParseServiceOptions, HelpAndVersionWinOverRunningAndAnErrorOverBoth) {
  const struct {
    std::vector<std::string> arguments;
    ServiceAction action;
  } cases[] = {
      {{"--help"}, ServiceAction::Help},
      {{"--config", "x.ini", "--version"}, ServiceAction::Version},
      {{"--version", "--help"}, ServiceAction::Version},
      {{"--help", "--log"}, ServiceAction::Refuse},
      {{"-h"}, ServiceAction::Refuse},
      {{"--config", ""}, ServiceAction::Refuse},
      {{"--", "--help"}, ServiceAction::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseServiceOptions(c.arguments, "/opt/g").action, c.action)
        << testing::PrintToString(c.arguments);
  }
}

}  // namespace
