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
    std::string folder;   // for further files: the log's
    std::string history;  // the history store: its own, or beside the log
  } cases[] = {
      {{},
       "/opt/g/Gradovik.ini",
       "/opt/g/DS18B20_Gradovik.log",
       "/opt/g",
       "/opt/g/Gradovik.history.db"},
      {{"--config", "/etc/gradovik/G.ini"},
       "/etc/gradovik/G.ini",
       "/etc/gradovik/DS18B20_Gradovik.log",
       "/etc/gradovik",
       "/etc/gradovik/Gradovik.history.db"},
      {{"--config=G.ini"}, "G.ini", "./DS18B20_Gradovik.log", ".", "./Gradovik.history.db"},
      {{"--config", "/G.ini", "--log", "/var/lib/g/r.log"},
       "/G.ini",
       "/var/lib/g/r.log",
       "/var/lib/g",
       "/var/lib/g/Gradovik.history.db"},
      {{"--log=/r.log", "--config", "/a/b.ini"}, "/a/b.ini", "/r.log", "/", "/Gradovik.history.db"},
      {{"--config", "/a.ini", "--config", "/b.ini"},
       "/b.ini",
       "/DS18B20_Gradovik.log",
       "/",
       "/Gradovik.history.db"},
      {{"--history", "/srv/h.db", "--log", "/var/log/r.log"},
       "/opt/g/Gradovik.ini",
       "/var/log/r.log",
       "/var/log",
       "/srv/h.db"},
      {{"--history=h.db"}, "/opt/g/Gradovik.ini", "/opt/g/DS18B20_Gradovik.log", "/opt/g", "h.db"},
  };
  for (const auto& c : cases) {
    const ServiceOptions options = ParseServiceOptions(c.arguments, "/opt/g");
    ASSERT_EQ(options.action, ServiceAction::Run) << options.error;
    EXPECT_EQ(options.paths.settingsFile, c.settings);
    EXPECT_EQ(options.paths.logFile, c.log);
    EXPECT_EQ(options.paths.dataFolder, c.folder);
    EXPECT_EQ(HistoryFileOf(options.paths), c.history);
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
      {{"--history"}, ServiceAction::Refuse},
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
