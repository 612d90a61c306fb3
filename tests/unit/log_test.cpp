/*
 * Exercises AppDelegate::log against real entries in a temporary directory: the exact bytes of a
 * line, appending, file mode, and what happens when the path already holds a link, FIFO, directory
 * or foreign file. Time comes from the fake platform, so lines carry a fixed stamp unless a test
 * advances the queue. The fixture's delegate has one path; the fallback test builds delegates with
 * two and checks which file received the line. The last test logs from several threads at once and
 * parses the result line by line.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "app/app_delegate.h"
#include "app/log_line.h"
#include "tests/unit/fake_platform.h"

namespace vonel {
namespace {

using testing::FakePlatform;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The fake clock's starting time as log prints it, with the space before the message. It is
// compared byte for byte, so it no longer matches once a test advances the queue.
constexpr const char* kStamp = "[2025-03-07 09:15:02 +0000] ";

// Members are built in this order and destroyed in reverse, so the delegate is gone before the
// platform it refers to and the directory holding its log.
struct LogFixture : ::testing::Test {
  TempDir dir;
  std::string path = dir.path() + "/vonel_app.log";
  FakePlatform platform;
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>(platform, path);
};

TEST_F(LogFixture, FormatsOneLinePerCallInUtc) {
  struct Case {
    std::string message;
    std::string expected;
  };
  // Nothing is trimmed or escaped: an empty message leaves the bare stamp, a message ending in a
  // line feed gets a second one, and UTF-8 bytes pass through unchanged.
  const Case cases[] = {
      {"backend ready!", std::string(kStamp) + "backend ready!\n"},
      {"", std::string(kStamp) + "\n"},
      {"ends in a break\n", std::string(kStamp) + "ends in a break\n\n"},
      {"正在启动", std::string(kStamp) + "\xe6\xad\xa3\xe5\x9c\xa8\xe5\x90\xaf\xe5\x8a\xa8\n"},
  };
  for (const auto& c : cases) {
    // log appends, so without this each case would also read back the lines of the cases before
    // it.
    std::remove(path.c_str());
    app->log(c.message);
    EXPECT_EQ(readFile(path), c.expected) << c.message;
  }
}

TEST_F(LogFixture, AppendsAfterEarlierContentEvenWithoutFinalLineFeed) {
  writeFile(path, "earlier run");
  app->log("one");
  // 61 seconds after 09:15:02 is 09:16:03, so the second stamp shows the seconds carrying into the
  // minutes.
  platform.queue.advance(61);
  app->log("two");
  EXPECT_EQ(readFile(path),
            std::string("earlier run") + kStamp + "one\n" + "[2025-03-07 09:16:03 +0000] two\n");
}

TEST_F(LogFixture, UnwritablePathReturnsNormally) {
  AppDelegate nowhere(platform, dir.path() + "/missing/dir/vonel_app.log");
  nowhere.log("lost");  // must neither crash nor create anything
  EXPECT_FALSE(platform.files.fileExists(dir.path() + "/missing"));
}

TEST_F(LogFixture, NeverFollowsASymbolicLinkAtThePath) {
  const std::string target = dir.path() + "/victim";
  writeFile(target, "precious");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  app->log("planted");
  EXPECT_EQ(readFile(target), "precious");
  struct stat info {};
  // lstat describes the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));  // not replaced by a regular file either
}

TEST_F(LogFixture, AFifoAtThePathNeitherBlocksNorTakesTheLine) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  // No reader: opening for writing would block forever without O_NONBLOCK.
  app->log("nobody reads");
  // A reader waiting: the open succeeds, but a FIFO is not a log file and gets nothing.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  app->log("still not written");
  char buffer[64];
  // On an empty non-blocking FIFO, read returns 0 when no writer has it open and -1 if one still
  // does. Bytes written and then closed would still be waiting here, giving a positive count.
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0) << "end of file: no writer wrote";
  ::close(reader);
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the planted entry is left as it was";
}

TEST_F(LogFixture, ADirectoryAtThePathIsLeftAlone) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  app->log("line");
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST_F(LogFixture, ANewLogIsReadableByItsUserOnly) {
  // With no mask, the mode passed at creation reaches the file unaltered; a mask such as 077 would
  // make a 0666 request look like 0600. The mask belongs to the whole process, so it is restored
  // at once.
  const mode_t previous = ::umask(0);
  app->log("private");
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST(LogFallback, AnythingButOurOwnFileAtThePathSendsTheLinesToTheFallback) {
  struct Case {
    const char* name;
    // An ASSERT inside this function returns from the lambda only, so the case goes on after a
    // failed plant.
    std::function<void(const std::string& path, const std::string& dir)> plant;
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"a link",
       [](const std::string& path, const std::string& dir) {
         ASSERT_EQ(::symlink((dir + "/victim").c_str(), path.c_str()), 0);
       }},
      {"a FIFO", [](const std::string& path,
                    const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
      {"a directory", [](const std::string& path,
                         const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0777), 0); }},
      {"another user's file, writable by all",
       [](const std::string& path, const std::string&) {
         writeFile(path, "theirs\n");
         ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can plant another user's file
    TempDir dir;
    const std::string path = dir.path() + "/vonel_app.log";
    const std::string fallback = dir.path() + "/runtime.log";
    c.plant(path, dir.path());
    FakePlatform platform;
    auto app = std::make_shared<AppDelegate>(platform, path, fallback);
    app->log("mine");
    EXPECT_EQ(readFile(fallback), std::string(kStamp) + "mine\n");
    struct stat info {};
    // Only the planted regular file has content to compare. The lstat check also keeps readFile
    // away from the FIFO, where opening for reading can block.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      EXPECT_EQ(readFile(path), "theirs\n");
    }
    EXPECT_FALSE(platform.files.fileExists(dir.path() + "/victim"));
  }
  // The user's own file is written and the fallback left alone.
  TempDir dir;
  FakePlatform platform;
  auto app =
      std::make_shared<AppDelegate>(platform, dir.path() + "/own.log", dir.path() + "/fb.log");
  app->log("mine");
  EXPECT_EQ(readFile(dir.path() + "/own.log"), std::string(kStamp) + "mine\n");
  EXPECT_FALSE(platform.files.fileExists(dir.path() + "/fb.log"));
}

TEST_F(LogFixture, ConcurrentWritersNeverMixLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  // Each line is 28 bytes of stamp, 2 of thread number and colon, 300 of payload and a line feed:
  // 331 bytes, long enough for a split write to show.
  const std::string payload(300, 'x');
  std::vector<std::thread> writers;
  // t is captured by value because the loop changes it while earlier threads run; the rest is
  // borrowed and outlives them thanks to the joins.
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) app->log(std::to_string(t) + ":" + payload);
    });
  for (auto& w : writers) w.join();

  const std::string content = readFile(path);
  const std::regex line(R"(\[2025-03-07 09:15:02 \+0000\] [0-3]:x{300})");
  size_t count = 0;
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_TRUE(std::regex_match(content.substr(start, end - start), line));
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
  // start is one past the last line feed, so equality means no unfinished line trails the 2000
  // counted ones.
  EXPECT_EQ(start, content.size());
}

}  // namespace
}  // namespace vonel
