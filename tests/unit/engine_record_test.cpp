// The engine record's folder and files are used only when they are the user's own, and a
// process is taken for a recorded engine's only when its environment carries the record's token.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/posix/engine_record.h"
#include "tests/support/sleeper.h"
#include "tests/unit/fake_platform.h"

namespace vonel::platform {
namespace {

// An owner other than the user running the tests. Giving files to it takes root, so the checks
// that use it run only as root.
constexpr uint32_t kNobody = 65534;

// An absolute runtime directory is used as given, whatever the uid. Otherwise the uid builds the
// path: "relative" with uid 7 gives /run/user/7/vonel-engine.
TEST(EngineRecord, LivesInTheRuntimeDirectoryOrTheUsersRunFolder) {
  EXPECT_EQ(engineRecordFolder("/run/user/1000", 1000), "/run/user/1000/vonel-engine");
  EXPECT_EQ(engineRecordFolder("/tmp/shared", 1000), "/tmp/shared/vonel-engine");
  // Unset or relative: never the cache, which outlives a reboot.
  EXPECT_EQ(engineRecordFolder("", 1000), "/run/user/1000/vonel-engine");
  EXPECT_EQ(engineRecordFolder("relative", 7), "/run/user/7/vonel-engine");
}

// Success yields an open descriptor that the caller closes; refusal yields a negative one and a
// text saying why. Asking for creation does not repair or replace something unsuitable that
// already has the name.
TEST(EngineRecord, OnlyAFolderOfTheUsersOwnWithMode0700IsUsed) {
  testing::TempDir dir;
  const std::string own = dir.path() + "/own";
  RecordFolder made = openRecordFolder(own, /*create=*/true);
  ASSERT_GE(made.fd, 0) << made.problem;
  ::close(made.fd);
  struct stat info {};
  ASSERT_EQ(::stat(own.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  const std::string open = dir.path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // mkdir filters its mode through the umask (0777 under 022 becomes 0755), so chmod sets the mode
  // that the message below must quote.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string link = dir.path() + "/link";
  // The target would pass by itself, so a refusal shows that the link is not followed.
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  const std::string file = dir.path() + "/file";
  testing::writeFile(file, "x");

  struct Case {
    const char* name;
    std::string path;
    bool create;
  };
  const Case refused[] = {
      {"open to everyone", open, true},
      {"a link to the user's own folder", link, true},
      {"a file", file, true},
      {"missing, not to be made", dir.path() + "/missing", false},
  };
  for (const auto& c : refused) {
    const RecordFolder folder = openRecordFolder(c.path, c.create);
    EXPECT_LT(folder.fd, 0) << c.name;
    EXPECT_FALSE(folder.problem.empty()) << c.name;
  }
  EXPECT_EQ(openRecordFolder(open, true).problem,
            "is owned by uid " + std::to_string(::getuid()) +
                ", mode 0777, not the user's own with mode 0700");

  // GTEST_SKIP returns from the test, so checks that work without root have to stay above it.
  if (::getuid() != 0) GTEST_SKIP() << "only root can make a folder of another user";
  const std::string foreign = dir.path() + "/foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
  const RecordFolder other = openRecordFolder(foreign, true);
  EXPECT_LT(other.fd, 0);
  EXPECT_EQ(other.problem, "is owned by uid 65534, mode 0700, not the user's own with mode 0700");
}

TEST(EngineRecord, OnlyRegularFilesOfTheUserAreRead) {
  testing::TempDir dir;
  const RecordFolder folder = openRecordFolder(dir.path() + "/records", true);
  ASSERT_GE(folder.fd, 0);
  const std::string path = dir.path() + "/records/";
  ASSERT_TRUE(writeRecordFile(folder.fd, "1-2-3.token", "abc\n"));
  EXPECT_EQ(readRecordFile(folder.fd, "1-2-3.token"), "abc\n");
  struct stat info {};
  ASSERT_EQ(::stat((path + "1-2-3.token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  testing::writeFile(dir.path() + "/elsewhere", "planted\n");
  // The link leads to a readable file of the same user, which leaves being a link as the reason
  // for refusal.
  ASSERT_EQ(::symlink((dir.path() + "/elsewhere").c_str(), (path + "link.token").c_str()), 0);
  EXPECT_FALSE(readRecordFile(folder.fd, "link.token"));
  // Same content and owner as the accepted file: the mode alone decides.
  testing::writeFile(path + "writable.token", "abc\n");
  ASSERT_EQ(::chmod((path + "writable.token").c_str(), 0666), 0);
  EXPECT_FALSE(readRecordFile(folder.fd, "writable.token"));
  ASSERT_EQ(::mkdir((path + "folder.token").c_str(), 0700), 0);
  EXPECT_FALSE(readRecordFile(folder.fd, "folder.token"));
  // A plain condition instead of GTEST_SKIP, which would return before the descriptor is closed.
  if (::getuid() == 0) {
    testing::writeFile(path + "foreign.token", "abc\n");
    ASSERT_EQ(::chown((path + "foreign.token").c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(readRecordFile(folder.fd, "foreign.token"));
  }
  ::close(folder.fd);
}

TEST(EngineRecord, TokensAreRandomHex) {
  const std::string a = makeEngineToken();
  EXPECT_TRUE(isEngineToken(a));
  EXPECT_NE(a, makeEngineToken());
  // Near misses: 32 characters ending in a capital F, and 33 lowercase hex digits. The path-like
  // string is also 32 long, so its characters have to rule it out, not its length.
  for (const char* bad : {"", "abc", "0123456789abcdef0123456789abcdeF",
                          "0123456789abcdef0123456789abcdef0", "../../../../etc/passwd.........."})
    EXPECT_FALSE(isEngineToken(bad)) << bad;
}

TEST(EngineRecord, AProcessIsMarkedOnlyByTheWholeTokenEntry) {
  const std::string token = makeEngineToken();
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    bool marked;
  };
  // A substring search would wrongly accept the token with a 0 after it and the name with an X
  // before it. The comparison has to respect both ends of an entry, which NUL bytes mark in /proc.
  const Case cases[] = {
      {"the token, first", {"VONEL_ENGINE_TOKEN=" + token, "HOME=/"}, true},
      {"the token, last", {"HOME=/", "VONEL_ENGINE_TOKEN=" + token}, true},
      // /proc hands the environment out in pieces; a long one is read to its end.
      {"the token after 100 KB of others",
       {"BIG=" + std::string(100000, 'x'), "VONEL_ENGINE_TOKEN=" + token},
       true},
      {"another token", {"VONEL_ENGINE_TOKEN=" + makeEngineToken()}, false},
      {"the token with more after it", {"VONEL_ENGINE_TOKEN=" + token + "0"}, false},
      {"a longer variable name", {"XVONEL_ENGINE_TOKEN=" + token}, false},
      {"the token as another variable's value", {"OTHER=" + token}, false},
      {"no token", {"HOME=/"}, false},
  };
  for (const auto& c : cases) {
    // The environment is looked up by pid, so each row needs a live process started with exactly
    // these entries.
    testing::Sleeper sleeper(c.environment);
    EXPECT_EQ(environmentHasToken(sleeper.pid(), "VONEL_ENGINE_TOKEN", token), c.marked) << c.name;
  }
  // This pid is above the Linux maximum of 4194304, so it has no process. An environment that
  // cannot be read counts as unmarked.
  EXPECT_FALSE(environmentHasToken(999999999, "VONEL_ENGINE_TOKEN", token));
}

}  // namespace
}  // namespace vonel::platform
