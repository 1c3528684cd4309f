// Where the settings file, the log and the store go: the choice as a table over a file
// system of names, and the folders made on the real one.
#include "settings/file_places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* Program = "/opt/gradovik/bin";
constexpr const char* MenuEntry = "/opt/gradovik/share/applications/gradovik.desktop";
constexpr const char* BesideIni = "/opt/gradovik/bin/Gradovik.ini";
constexpr const char* HomeIni = "/home/u/.config/gradovik/Gradovik.ini";
constexpr const char* HomeState = "/home/u/.local/state/gradovik";

struct PlaceCase {
  const char* what;
  bool programWritable;
  std::set<std::string> files;  // names that exist
  std::string home, xdgConfigHome, xdgStateHome;
  std::string settingsFile, settingsSource, stateFolder;
};

// clang-format off
const PlaceCase PlaceCases[] = {
    {"portable copy", true, {}, "/home/u", "", "",
     BesideIni, BesideIni, Program},
    {"portable copy with its settings", true, {BesideIni}, "/home/u", "/x/c", "/x/s",
     BesideIni, BesideIni, Program},
    {"installed, run by the superuser who may write there", true, {MenuEntry}, "/root", "", "",
     "/root/.config/gradovik/Gradovik.ini", "/root/.config/gradovik/Gradovik.ini",
     "/root/.local/state/gradovik"},
    {"read-only folder, default XDG folders", false, {}, "/home/u", "", "",
     HomeIni, HomeIni, HomeState},
    {"read-only folder, XDG variables set", false, {}, "/home/u", "/x/conf", "/x/state/",
     "/x/conf/gradovik/Gradovik.ini", "/x/conf/gradovik/Gradovik.ini", "/x/state/gradovik"},
    {"relative XDG variables are ignored", false, {}, "/home/u/", "conf", "state",
     HomeIni, HomeIni, HomeState},
    {"settings beside a read-only program are read until the user has their own", false,
     {BesideIni}, "/home/u", "", "",
     HomeIni, BesideIni, HomeState},
    {"the user's own settings win over those beside the program", false,
     {BesideIni, HomeIni}, "/home/u", "", "",
     HomeIni, HomeIni, HomeState},
    {"no home but both XDG variables", false, {}, "", "/x/c", "/x/s",
     "/x/c/gradovik/Gradovik.ini", "/x/c/gradovik/Gradovik.ini", "/x/s/gradovik"},
    {"no home and one XDG variable: nowhere of the user's own", false, {}, "", "/x/c", "",
     BesideIni, BesideIni, Program},
};
// clang-format on

TEST(FilePlacesTest, ChoiceTable) {
  for (const PlaceCase& c : PlaceCases) {
    SCOPED_TRACE(c.what);
    const FileEnvironment environment{Program, MenuEntry, c.home, c.xdgConfigHome, c.xdgStateHome};
    const PlaceProbes probes{
        [&](const fs::path& folder) { return c.programWritable && folder == Program; },
        [&](const fs::path& file) { return c.files.count(file.string()) != 0; },
    };
    const FilePlaces places = ChooseFilePlaces(environment, probes);
    EXPECT_EQ(places.settingsFile, c.settingsFile);
    EXPECT_EQ(places.settingsSource, c.settingsSource);
    EXPECT_EQ(places.stateFolder, c.stateFolder);
    EXPECT_EQ(places.besideProgram, c.stateFolder == Program);
    EXPECT_EQ(places.ReadsAnotherFile(), c.settingsSource != c.settingsFile);
  }
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(FilePlacesTest, MissingFoldersAreMadePrivateAndExistingOnesKeepTheirMode) {
  testsupport::TempDir dir;
  const fs::path home = dir.path();
  fs::create_directory(home / ".config");
  fs::permissions(home / ".config", fs::perms(0755));
  FilePlaces places;
  places.settingsFile = home / ".config/gradovik/Gradovik.ini";
  places.stateFolder = home / ".local/state/gradovik";
  places.besideProgram = false;
  ASSERT_TRUE(CreatePlaceFolders(places));
  EXPECT_EQ(ModeOf(home / ".config"), 0755u);
  for (const char* made : {".config/gradovik", ".local", ".local/state", ".local/state/gradovik"}) {
    EXPECT_EQ(ModeOf(home / made), 0700u) << made;
  }
  EXPECT_FALSE(fs::exists(places.settingsFile));
  EXPECT_TRUE(CreatePlaceFolders(places)) << "a second start finds them made";

  // A file where a folder should be: the places cannot be made.
  testsupport::TempDir other;
  std::FILE* blocker = std::fopen((fs::path(other.path()) / ".local").c_str(), "w");
  ASSERT_NE(blocker, nullptr);
  std::fclose(blocker);
  places.stateFolder = fs::path(other.path()) / ".local/state/gradovik";
  EXPECT_FALSE(CreatePlaceFolders(places));
}

}  // namespace
