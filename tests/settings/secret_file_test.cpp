// Secret files: only a regular file of a few KiB is read, nothing blocks, and no error ever
// carries a byte of the file.
#include "settings/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

namespace {

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SecretFileTest, TheTextOfARegularFileWithoutItsLineEnds) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/secret";
  const std::pair<std::string, std::string> cases[] = {
      {"Верный пароль 1\n", "Верный пароль 1"},
      {"pass\r\n", "pass"},
      {"pass\n\n", "pass"},
      {"pass", "pass"},
      {"two\nlines\n", "two\nlines"},
      {"", ""},
      {std::string(4096, 'x'), std::string(4096, 'x')},
  };
  for (const auto& [text, secret] : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    Write(path, text);
    const SecretRead read = ReadSecretFile(path);
    EXPECT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.secret, secret);
    EXPECT_EQ(read.error, "");
  }
}

TEST(SecretFileTest, AnythingElseIsAnErrorNamingTheFileAndNeverBlocks) {
  testsupport::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.path() + "/huge";
  Write(huge, std::string(4097, 'q') + "\n");
  const std::string folder = dir.path() + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "это канал (FIFO), а не файл"},
      {folder, "это папка, а не файл"},
      {"/dev/zero", "это устройство, а не файл"},
      {huge, "больше 4 КиБ"},
      {dir.path() + "/missing", "No such file or directory"},
  };
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path);
    const SecretRead read = ReadSecretFile(path);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.secret, "");
    EXPECT_EQ(read.error, "файл «" + path + "» не читается: " + cause);
    EXPECT_EQ(read.error.find("qq"), std::string::npos);  // not a byte of the huge one
  }
}

TEST(SecretFileTest, AFileTheUserMayNotReadIsNamedWithTheCause) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/secret";
  Write(path, "hidden\n");
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);  // not even its owner may read it
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const int status = testsupport::RunAsOrdinaryUser([&] {
    const SecretRead read = ReadSecretFile(path);
    return !read.ok && read.error == "файл «" + path + "» не читается: Permission denied" &&
                   read.error.find("hidden") == std::string::npos
               ? 0
               : 1;
  });
  if (status == 125) GTEST_SKIP() << "no ordinary user to become";
  EXPECT_EQ(status, 0);
}

}  // namespace
