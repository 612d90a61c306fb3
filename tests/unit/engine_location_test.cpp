/*
 * Exercises the three lookups behind an engine start: backend directory, interpreter and data
 * directory. The fake platform is rooted in a temporary directory, so files are planted under that
 * root while expected results are written without it. The answers depend on the file system at the
 * time of the call, which is why several tests change files and ask again on the same delegate.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "app/app_delegate.h"
#include "tests/unit/fake_platform.h"

namespace vonel {
namespace {

using testing::FakePlatform;

// Absolute paths of the lookups land inside a fresh temporary directory.
struct LocationFixture : ::testing::Test {
  testing::TempDir dir;
  FakePlatform platform{dir.path()};
  std::shared_ptr<AppDelegate> app =
      std::make_shared<AppDelegate>(platform, dir.path() + "/vonel_app.log");

  std::string real(const std::string& path) const { return dir.path() + path; }
  // The chmod after the write sets the exact mode, whatever the umask. The default has no execute
  // bit, so a usable interpreter needs an explicit 0755.
  void makeFile(const std::string& path, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(real(path)).parent_path());
    testing::writeFile(real(path), "");
    ::chmod(real(path).c_str(), mode);
  }
};

TEST_F(LocationFixture, BackendDirIsTheResourceBackendOnlyWhenTheScriptIsThere) {
  EXPECT_EQ(app->resolveBackendDir(), "/opt/vonel");  // no script: the bundle path, unchanged

  std::filesystem::create_directories(real("/opt/vonel/share/vonel/backend"));
  EXPECT_EQ(app->resolveBackendDir(), "/opt/vonel") << "an empty backend folder is not enough";

  makeFile("/opt/vonel/share/vonel/backend/server.py");
  EXPECT_EQ(app->resolveBackendDir(), "/opt/vonel/share/vonel/backend");

  // Looked up anew each call: removing the script is noticed.
  std::filesystem::remove(real("/opt/vonel/share/vonel/backend/server.py"));
  EXPECT_EQ(app->resolveBackendDir(), "/opt/vonel");
}

TEST_F(LocationFixture, BackendScriptOfAnyKindCounts) {
  // The script is made as a directory here: its existence is enough, whereas the interpreter has
  // to be a regular file.
  std::filesystem::create_directories(real("/opt/vonel/share/vonel/backend/server.py"));
  EXPECT_EQ(app->resolveBackendDir(), "/opt/vonel/share/vonel/backend");
}

TEST_F(LocationFixture, BackendDirFallsBackWhenThereIsNoResourceDirectory) {
  // The script stays where the default resource path would find it, so the fallback can come only
  // from the missing resource directory.
  platform.bundleImpl.resource.reset();
  makeFile("/opt/vonel/share/vonel/backend/server.py");
  EXPECT_EQ(app->resolveBackendDir(), "/opt/vonel");
}

// The order is /usr/bin, /opt/homebrew/bin, /usr/local/bin. With the system file at 0644 and the
// local one at 0755, the first is passed over, the second is absent and the third is returned. If
// none qualifies, /usr/bin/python3 comes back all the same, so a returned path does not prove that
// an interpreter is there.
TEST(LocationTest, InterpreterIsTheFirstExecutableCandidateInOrder) {
  constexpr mode_t kExecutable = 0755;
  constexpr mode_t kNotExecutable = 0644;
  struct Candidate {
    const char* path;
    mode_t mode;
  };
  struct Case {
    const char* name;
    std::vector<Candidate> present;
    const char* expected;
  };
  const Case cases[] = {
      {"system and homebrew",
       {{"/usr/bin/python3", kExecutable}, {"/opt/homebrew/bin/python3", kExecutable}},
       "/usr/bin/python3"},
      {"homebrew and local, no system",
       {{"/opt/homebrew/bin/python3", kExecutable}, {"/usr/local/bin/python3", kExecutable}},
       "/opt/homebrew/bin/python3"},
      {"system not executable",
       {{"/usr/bin/python3", kNotExecutable}, {"/usr/local/bin/python3", kExecutable}},
       "/usr/local/bin/python3"},
      {"only local", {{"/usr/local/bin/python3", kExecutable}}, "/usr/local/bin/python3"},
      {"none at all", {}, "/usr/bin/python3"},
      {"none executable",
       {{"/opt/homebrew/bin/python3", kNotExecutable}, {"/usr/local/bin/python3", kNotExecutable}},
       "/usr/bin/python3"},
  };
  for (const auto& c : cases) {
    // A new root for each case keeps the files of one row from satisfying the next.
    testing::TempDir dir;
    FakePlatform platform{dir.path()};
    AppDelegate app(platform, dir.path() + "/log");
    for (const auto& candidate : c.present) {
      const std::string path = dir.path() + candidate.path;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      testing::writeFile(path, "#!/bin/sh\n");
      ::chmod(path.c_str(), candidate.mode);
    }
    EXPECT_EQ(app.resolvePythonPath(), c.expected) << c.name;
  }
}

TEST_F(LocationFixture, InterpreterMustBeARegularFile) {
  // On a directory the execute bit means search permission, so a check of that bit alone would
  // accept this one. The lookup has to test the file type too and then go on to the next
  // candidate.
  std::filesystem::create_directories(real("/usr/bin/python3"));
  ::chmod(real("/usr/bin/python3").c_str(), 0755);
  makeFile("/opt/homebrew/bin/python3", 0755);
  EXPECT_EQ(app->resolvePythonPath(), "/opt/homebrew/bin/python3");
}

TEST_F(LocationFixture, DataDirIsCreatedWithItsParentsOnEveryCall) {
  const std::string expected = "/home/user/.local/share/Vonel";
  // Makes sure that the directory found below, parents included, was made by the call.
  ASSERT_FALSE(std::filesystem::exists(real("/home")));

  EXPECT_EQ(app->resolveDataDir(), expected);
  EXPECT_TRUE(std::filesystem::is_directory(real(expected)));

  testing::writeFile(real(expected) + "/notify_queue.jsonl", "{}\n");
  EXPECT_EQ(app->resolveDataDir(), expected);
  EXPECT_EQ(testing::readFile(real(expected) + "/notify_queue.jsonl"), "{}\n")
      << "an existing directory is left as it is";

  // Deleted while running: the next call makes it again.
  std::filesystem::remove_all(real("/home/user/.local"));
  EXPECT_EQ(app->resolveDataDir(), expected);
  EXPECT_TRUE(std::filesystem::is_directory(real(expected)));
}

TEST_F(LocationFixture, DataDirPathIsReturnedEvenWhenItCannotBeCreated) {
  // With a regular file as its parent, the directory cannot be made even by root. The path is
  // returned regardless, so callers must not take it as proof that the directory exists.
  makeFile("/home/user/.local/share");  // a file where a directory should be
  EXPECT_EQ(app->resolveDataDir(), "/home/user/.local/share/Vonel");
  EXPECT_FALSE(std::filesystem::exists(real("/home/user/.local/share/Vonel")));
}

}  // namespace
}  // namespace vonel
