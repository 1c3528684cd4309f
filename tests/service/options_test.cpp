// Where the service's files are, from its command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/options.h"

namespace {

TEST(ParseServiceOptions, FilesDefaultWhereTheSystemKeepsThemOrBesideTheNamedOnes) {
  const struct {
    std::vector<std::string> arguments;
    std::string settings;
    std::string log;
    std::string folder;   // for further files
    std::string history;  // the history store: its own, or beside the log
  } cases[] = {
      {{},
       "/etc/gradovik/Gradovik.ini",
       "/var/log/gradovik/DS18B20_Gradovik.log",
       "/var/lib/gradovik",
       "/var/lib/gradovik/Gradovik.history.db"},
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
       "/etc/gradovik/Gradovik.ini",
       "/var/log/r.log",
       "/var/log",
       "/srv/h.db"},
      {{"--history=h.db"},
       "/etc/gradovik/Gradovik.ini",
       "/var/log/gradovik/DS18B20_Gradovik.log",
       "/var/log/gradovik",
       "h.db"},
      {{"--check-config", "/a/b.ini"},
       "/a/b.ini",
       "/a/DS18B20_Gradovik.log",
       "/a",
       "/a/Gradovik.history.db"},
  };
  for (const auto& c : cases) {
    const ServiceOptions options = ParseServiceOptions(c.arguments);
    ASSERT_EQ(options.error, "");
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
      {{"--check-config"}, ServiceAction::CheckConfig},
      {{"--check-config", "--help"}, ServiceAction::CheckConfig},
      {{"--list-sensors", "--config", "a.ini"}, ServiceAction::ListSensors},
      {{"--list-sensors=yes"}, ServiceAction::Refuse},
      {{"--check-config="}, ServiceAction::Refuse},
      {{"--set-password", "/etc/gradovik/web-password"}, ServiceAction::SetPassword},
      {{"--set-password"}, ServiceAction::Refuse},
      {{"--set-password", "p", "--help"}, ServiceAction::SetPassword},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseServiceOptions(c.arguments).action, c.action)
        << testing::PrintToString(c.arguments);
  }
}

TEST(ParseServiceOptions, SetPasswordNamesTheFileForTheHash) {
  EXPECT_EQ(ParseServiceOptions({"--set-password=/x/pw"}).passwordFile, "/x/pw");
  EXPECT_EQ(ParseServiceOptions({"--set-password", "/x/pw", "--config", "a.ini"}).passwordFile,
            "/x/pw");
}

// Only a file the command line names is made when it is missing; --check-config names one
// of its own or reads the one --config names.
TEST(ParseServiceOptions, TheSettingsFileIsNamedOrTheSystemsOwn) {
  const struct {
    std::vector<std::string> arguments;
    std::string settings;
    bool named;
  } cases[] = {
      {{}, "/etc/gradovik/Gradovik.ini", false},
      {{"--log", "/tmp/r.log"}, "/etc/gradovik/Gradovik.ini", false},
      {{"--config", "/a.ini"}, "/a.ini", true},
      {{"--check-config"}, "/etc/gradovik/Gradovik.ini", false},
      {{"--config", "/a.ini", "--check-config"}, "/a.ini", true},
      {{"--check-config=/b.ini"}, "/b.ini", true},
  };
  for (const auto& c : cases) {
    const ServiceOptions options = ParseServiceOptions(c.arguments);
    EXPECT_EQ(options.paths.settingsFile, c.settings) << testing::PrintToString(c.arguments);
    EXPECT_EQ(options.settingsNamed, c.named) << testing::PrintToString(c.arguments);
  }
}

}  // namespace
