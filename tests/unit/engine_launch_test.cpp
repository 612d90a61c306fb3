/*
 * Tests startLocalServer through the process specification it hands to a recording launcher, so no
 * real engine runs. The platform's file lookups are rooted in a temporary directory, while the
 * delegate keeps working with unprefixed paths such as /opt/vonel. A test plants files or
 * environment values, makes the call, then reads the recorded specification, the log and the web
 * view's HTML loads. SetUp runs setupWindow first, because the tests inspect the web view
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/app_delegate.h"
#include "tests/unit/fake_platform.h"
#include "web/status_page.h"

namespace vonel {
namespace {

using testing::FakePlatform;

// Records whether the data directory existed at the moment the child was started.
class CheckingLauncher : public testing::FakeProcessLauncher {
 public:
  CheckingLauncher(testing::EventLog& events, std::string root)
      : FakeProcessLauncher(events), root_(std::move(root)) {}
  platform::LaunchResult launch(const platform::ProcessSpec& processSpec) override {
    // The check comes before the base call: once startLocalServer has returned, a directory made
    // too late looks the same as one made in time. A missing variable leaves the flag false.
    const auto found = processSpec.environment.find("VONEL_DATA_DIR");
    // The variable holds a path without the root, so root_ goes in front: root /tmp/t and value
    // /home/user/data make /tmp/t/home/user/data.
    dataDirExisted = found != processSpec.environment.end() &&
                     std::filesystem::is_directory(root_ + found->second);
    return FakeProcessLauncher::launch(processSpec);
  }
  bool dataDirExisted = false;

 private:
  std::string root_;
};

// The launcher is built with the base's event log, which already exists because bases are
// constructed before members.
class LaunchPlatform : public FakePlatform {
 public:
  explicit LaunchPlatform(const std::string& root) : FakePlatform(root), launcher(events, root) {}
  platform::ProcessLauncher& processLauncher() override { return launcher; }
  CheckingLauncher launcher;
};

// Member order matters: logPath and platform are built from dir, and app from both. Destruction
// runs in reverse, so the fixture drops its delegate before the platform it refers to.
struct EngineLaunchFixture : ::testing::Test {
  testing::TempDir dir;
  std::string logPath = dir.path() + "/vonel_app.log";
  LaunchPlatform platform{dir.path()};
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>(platform, logPath);

  void SetUp() override { app->setupWindow(); }
  // The path is joined to the root as text, because the / operator of std::filesystem::path would
  // discard the root in front of an absolute path.
  void installScript(const std::string& backend) {
    std::filesystem::create_directories(dir.path() + backend);
    testing::writeFile(dir.path() + backend + "/server.py", "");
  }
  void installInterpreter(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(dir.path() + path).parent_path());
    testing::writeFile(dir.path() + path, "");
    ::chmod((dir.path() + path).c_str(), 0755);
  }
  std::string logText() const { return testing::readFile(logPath); }
};

TEST_F(EngineLaunchFixture, StartsTheScriptWithTheInterpreterInTheBackendDirectory) {
  platform.bundleImpl.resource = "/Apps/My Vonel/share/vonel";
  installScript("/Apps/My Vonel/share/vonel/backend");
  installInterpreter("/usr/local/bin/python3");

  app->startLocalServer();

  // An ASSERT, since indexing an empty vector in the next line would be undefined.
  ASSERT_EQ(platform.launcher.launched.size(), 1u);
  const auto& processSpec = platform.launcher.launched[0];
  EXPECT_EQ(processSpec.executable, "/usr/local/bin/python3");
  // One argument, spaces and all: the whole vector is interpreter + script.
  EXPECT_EQ(processSpec.arguments,
            std::vector<std::string>{"/Apps/My Vonel/share/vonel/backend/server.py"});
  EXPECT_EQ(processSpec.workingDirectory, "/Apps/My Vonel/share/vonel/backend");
  EXPECT_TRUE(platform.launcher.dataDirExisted);
  EXPECT_EQ(app->serverProcess, platform.launcher.lastProcess);
  // The match starts at the bracket that closes the line's prefix and ends with the newline, so
  // the prefix does not matter but nothing may follow the data path.
  EXPECT_NE(
      logText().find("] started bundled server pid=4711 dir=/Apps/My Vonel/share/vonel/backend "
                     "data=/home/user/.local/share/Vonel\n"),
      std::string::npos)
      << logText();
  EXPECT_EQ(platform.windows.lastWebView->htmlLoads.size(), 0u) << "no status page on success";
}

TEST_F(EngineLaunchFixture, WorkingDirectoryIsTheBundlePathWhenTheScriptIsMissing) {
  // Nothing is installed here, so both lookups end in their fallbacks.
  app->startLocalServer();
  const auto& processSpec = platform.launcher.launched.at(0);
  EXPECT_EQ(processSpec.workingDirectory, "/opt/vonel");
  EXPECT_EQ(processSpec.arguments, std::vector<std::string>{"/opt/vonel/server.py"});
  EXPECT_EQ(processSpec.executable, "/usr/bin/python3") << "no interpreter in the temporary root";
}

TEST_F(EngineLaunchFixture, EnvironmentIsTheShellsOwnWithTheFourSettingsOverridden) {
  // The four settings start with wrong values to tell an override from a mere default. The empty
  // value and the one with separators would show entries being dropped or parsed again.
  platform.launcher.env = {
      {"PORT", "9999"},
      {"VONEL_DATA_DIR", "/elsewhere"},
      {"VONEL_NATIVE_NOTIFY", "0"},
      {"PYTHONUNBUFFERED", ""},
      {"HOME", "/home/user"},
      {"LANG", "zh_CN.UTF-8"},
      {"EMPTY", ""},
      {"WITH SPACE", "a = b; c"},
  };
  app->startLocalServer();

  const std::map<std::string, std::string> expected = {
      {"PORT", "18765"},
      {"VONEL_DATA_DIR", "/home/user/.local/share/Vonel"},
      {"VONEL_NATIVE_NOTIFY", "1"},
      {"PYTHONUNBUFFERED", "1"},
      {"HOME", "/home/user"},
      {"LANG", "zh_CN.UTF-8"},
      {"EMPTY", ""},
      {"WITH SPACE", "a = b; c"},
  };
  EXPECT_EQ(platform.launcher.launched.at(0).environment, expected);
}

TEST_F(EngineLaunchFixture, FailedLaunchLogsShowsThePlatformErrorAndRecordsNoProcess) {
  const std::string error =
      "Failed to execute child process “/usr/bin/python3” (No such file or directory)";
  platform.launcher.failure = error;

  app->startLocalServer();

  EXPECT_FALSE(app->serverProcess);
  EXPECT_NE(logText().find("] startLocalServer failed: " + error + "\n"), std::string::npos);
  EXPECT_EQ(logText().find("started bundled server"), std::string::npos);
  ASSERT_EQ(platform.windows.lastWebView->htmlLoads.size(), 1u);
  EXPECT_EQ(platform.windows.lastWebView->htmlLoads[0],
            statusPageHTML("启动本地行情引擎失败：" + error));

  // Quitting after a failed launch must not try to stop a process that was never recorded.
  app->applicationWillTerminate();
  EXPECT_EQ(platform.events.count("process.terminate"), 0u);
}

}  // namespace
}  // namespace vonel
