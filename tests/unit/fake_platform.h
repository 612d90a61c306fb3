// A recording platform with a virtual clock: the logic runs against it deterministically.
//
// Time only moves when a test calls advance(); work handed to the main queue runs in the order
// it was submitted, and delayed work at its due time. Every fake appends what it was asked to do
// to one shared event list, so a test can check the order of effects across subsystems.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_file_manager.h"

namespace vonel::testing {

using namespace vonel::platform;

class EventLog {
 public:
  void add(std::string event);
  std::vector<std::string> all() const;
  // Events that start with `prefix`, in order.
  std::vector<std::string> matching(const std::string& prefix) const;
  size_t count(const std::string& prefix) const { return matching(prefix).size(); }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class FakeWorkItem : public WorkItem {
 public:
  void cancel() override { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }

 private:
  bool cancelled_ = false;
};

// Whether work that this platform's queue handed out was called off.
inline bool wasCancelled(const std::shared_ptr<WorkItem>& item) {
  const auto fake = std::dynamic_pointer_cast<FakeWorkItem>(item);
  return fake && fake->isCancelled();
}

class FakeTimer : public RepeatingTimer {};

class FakeMainQueue : public MainQueue {
 public:
  void async(std::function<void()> work) override;
  std::shared_ptr<WorkItem> asyncAfter(double delaySeconds, std::function<void()> work) override;
  std::shared_ptr<RepeatingTimer> scheduleRepeating(double intervalSeconds,
                                                    std::function<void()> tick) override;

  void runUntil(const std::function<bool()>& done, double timeoutSeconds) override;

  double now() const { return now_; }
  // Runs everything that is due now, including work that it submits for now.
  void runUntilIdle();
  // Moves the clock forward, running each piece of work at its due time.
  void advance(double seconds);
  // Number of delayed items not yet run and not cancelled.
  size_t pendingDelayed() const;

 private:
  struct Delayed {
    double due;
    uint64_t sequence;
    std::function<void()> work;
    std::shared_ptr<FakeWorkItem> item;
  };
  struct Repeating {
    double interval;
    double nextDue;
    std::function<void()> tick;
    std::weak_ptr<RepeatingTimer> handle;
  };
  bool runOneDue();

  mutable std::mutex mutex_;  // async() may be called from other threads
  std::deque<std::function<void()>> immediate_;
  std::vector<Delayed> delayed_;
  std::vector<Repeating> repeating_;
  uint64_t sequence_ = 0;
  double now_ = 0;
};

class FakeClock : public Clock {
 public:
  explicit FakeClock(const FakeMainQueue& queue) : queue_(queue) {}
  std::chrono::system_clock::time_point wallNow() override;
  // Virtual time itself: it only goes forward.
  std::chrono::steady_clock::time_point monotonicNow() override;
  // 2025-03-07 09:15:02 UTC at virtual time zero.
  static constexpr int64_t kEpochSeconds = 1741338902;

 private:
  const FakeMainQueue& queue_;
};

class FakeApplication : public Application {
 public:
  explicit FakeApplication(EventLog& events) : events_(events) {}
  void quit() override { events_.add("app.quit"); }

 private:
  EventLog& events_;
};

// Real file operations, with every absolute path taken inside `root`.
class RootedFileManager : public FileManager {
 public:
  explicit RootedFileManager(std::string root) : root_(std::move(root)) {}
  bool fileExists(const std::string& path) override { return real_.fileExists(root_ + path); }
  bool isExecutableFile(const std::string& path) override {
    return real_.isExecutableFile(root_ + path);
  }
  bool createDirectories(const std::string& path) override {
    return real_.createDirectories(root_ + path);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  PosixFileManager real_;
};

// Hands out watches a test fires by hand. By default every watch says it polls, as where the
// system has no change notification: the shell then reads the queue on its own timer.
class FakeDirectoryWatcher : public DirectoryWatcher {
 public:
  class Watch : public DirectoryWatch {
   public:
    explicit Watch(bool polling) : polling_(polling) {}
    bool polling() const override { return polling_; }

   private:
    bool polling_;
  };
  std::shared_ptr<DirectoryWatch> watch(
      const std::string& directory,
      std::function<void(const std::string&, FileChange)> changed) override;
  // Reports a change to every watch of `directory` that is still held.
  void fire(const std::string& directory, const std::string& name, FileChange change);

  bool notifies = false;  // watches report changes rather than poll
  bool fails = false;     // no watch at all
  struct Watched {
    std::string directory;
    std::function<void(const std::string&, FileChange)> changed;
    std::weak_ptr<DirectoryWatch> handle;
  };
  std::vector<Watched> watches;
};

class FakeBundle : public Bundle {
 public:
  std::optional<std::string> resourcePath() override { return resource; }
  std::string bundlePath() override { return bundle; }
  std::string userDataDirectory() override { return userData; }

  std::optional<std::string> resource = "/opt/vonel/share/vonel";
  std::string bundle = "/opt/vonel";
  std::string userData = "/home/user/.local/share";
};

class FakeChildProcess : public ChildProcess,
                         public std::enable_shared_from_this<FakeChildProcess> {
 public:
  // Without `stopSeconds` (or a queue) a stopped tree is gone at once; with it, the tree goes
  // that long after the first terminate, as a real one takes from 50 ms to 3 s, and every
  // `stopped` given meanwhile runs then.
  FakeChildProcess(EventLog& events, int64_t pid, FakeMainQueue* queue = nullptr,
                   std::optional<double> stopSeconds = std::nullopt)
      : events_(events), pid_(pid), queue_(queue), stopSeconds_(stopSeconds) {}
  int64_t processId() const override { return pid_; }
  bool isRunning() const override { return running; }
  void terminate(std::function<void()> stopped) override;
  void setExitHandler(std::function<void(const ProcessExit&)> handler) override {
    exitHandler = std::move(handler);
  }
  bool treeContains(int64_t pid) const override {
    return pid == pid_ || std::find(tree.begin(), tree.end(), pid) != tree.end();
  }
  void watchTree(std::function<void()> ended) override {
    events_.add("process.watchTree " + std::to_string(pid_));
    running = true;
    treeEnded = std::move(ended);
  }
  // The child ends: it stops running and its exit handler runs (once).
  void exit(ProcessExit how);
  // The last of a watched tree ends.
  void endTree();
  // A terminate is under way and its tree not yet gone.
  bool stopping() const { return stopping_; }
  bool running = true;
  std::vector<int64_t> tree;  // the processes it started
  std::function<void(const ProcessExit&)> exitHandler;
  std::function<void()> treeEnded;

 private:
  void treeGone();

  EventLog& events_;
  int64_t pid_;
  FakeMainQueue* queue_;
  std::optional<double> stopSeconds_;
  bool stopping_ = false;
  std::vector<std::function<void()>> stopWaiters_;
};

class FakeProcessLauncher : public ProcessLauncher {
 public:
  explicit FakeProcessLauncher(EventLog& events, FakeMainQueue* queue = nullptr)
      : events_(events), queue_(queue) {}
  std::map<std::string, std::string> environment() override { return env; }
  LaunchResult launch(const ProcessSpec& processSpec) override;
  void stopLeftovers(std::function<void(const LeftoverStop&)> done) override {
    done({leftovers, recordProblem});
  }

  size_t leftovers = 0;  // how many processes an earlier run left
  std::string recordProblem;
  std::map<std::string, std::string> env{{"HOME", "/home/user"}, {"PATH", "/usr/bin:/bin"}};
  std::optional<std::string> failure;  // set to make launches fail with this text
  std::vector<ProcessSpec> launched;
  std::shared_ptr<FakeChildProcess> lastProcess;
  int64_t nextPid = 4711;
  // Set: the trees of the processes launched from now on take this long to stop.
  std::optional<double> stopSeconds;

 private:
  EventLog& events_;
  FakeMainQueue* queue_;
};

class FakeLoopbackListeners : public LoopbackListeners {
 public:
  std::vector<uint32_t> listenerUids(uint16_t) override { return uids; }
  uint32_t currentUid() override { return uid; }
  std::vector<PortHolder> holders(uint16_t) override { return held; }
  std::vector<uint32_t> uids{1000};
  std::vector<PortHolder> held;  // a listener that does not answer
  uint32_t uid = 1000;
};

// Answers each GET after `latencySeconds` of virtual time, through the main queue.
class FakeHttpClient : public HttpClient {
 public:
  FakeHttpClient(EventLog& events, FakeMainQueue& queue) : events_(events), queue_(queue) {}
  void get(const HttpRequest& request, std::function<void(HttpResponse)> completion) override;

  std::function<HttpResponse(const HttpRequest&)> responder = [](const HttpRequest&) {
    return HttpResponse{false, 0, std::string("Could not connect to server")};
  };
  double latencySeconds = 0.01;
  std::vector<HttpRequest> requests;

 private:
  EventLog& events_;
  FakeMainQueue& queue_;
};

class FakeScreens : public Screens {
 public:
  std::optional<Screen> mainScreen() override { return main; }
  std::vector<Screen> screens() override { return all; }

  std::optional<Screen> main = Screen{"primary", {0, 0, 1920, 1080}, {0, 0, 1920, 1050}};
  std::vector<Screen> all{Screen{"primary", {0, 0, 1920, 1080}, {0, 0, 1920, 1050}}};
};

// What the log says when a status page has finished loading in the fake view (it has no address).
inline constexpr const char* kStatusPageFinished = "didFinish url=nil";

class FakeWebView : public WebView {
 public:
  FakeWebView(EventLog& events, FakeMainQueue& queue) : events_(events), queue_(queue) {}
  void setEventHandler(WebViewEvents* events) override { handler = events; }
  void showHTML(const std::string& html, LoadTicket load) override;
  void loadRequest(const HttpRequest& request, LoadTicket load) override;
  // Recorded only: a test plays the stop's report.
  void stopLoading() override { events_.add("webView.stopLoading"); }
  void reloadBypassingCache() override { events_.add("webView.reloadBypassingCache"); }
  void runScript(const std::string& script) override;
  std::optional<std::string> url() override { return currentURL; }
  void performEditingCommand(EditingCommand command) override;

  WebViewEvents* handler = nullptr;
  std::vector<std::string> htmlLoads;
  std::vector<HttpRequest> requestLoads;
  std::vector<std::string> scripts;
  std::optional<std::string> currentURL;
  LoadTicket lastLoad;  // the ticket the view reports its navigations under
  WebViewConfiguration configuration;
  // As WebKit does, a status page finishes on a later turn unless a newer load replaced it.
  bool htmlFinishes = true;

 private:
  EventLog& events_;
  FakeMainQueue& queue_;
};

class FakeWindow : public Window {
 public:
  FakeWindow(EventLog& events, Rect contentRect) : contentRect(contentRect), events_(events) {}
  void setTitle(const std::string& t) override;
  void setDarkAppearance() override { events_.add("window.setDarkAppearance"); }
  void setBackgroundColor(const Color& color) override;
  void setContentView(WebView& view) override;
  void present(const std::optional<UserActivation>& activation) override {
    presentedFor.push_back(activation);
    events_.add("window.present");
  }
  std::optional<Screen> screen() override { return onScreen; }
  void minimize() override { events_.add("window.minimize"); }
  void toggleMaximized() override { events_.add("window.toggleMaximized"); }

  Rect contentRect;
  std::string title = "untitled";
  Color background;
  WebView* contentView = nullptr;
  std::optional<Screen> onScreen;
  std::vector<std::optional<UserActivation>> presentedFor;  // one entry per present()

 private:
  EventLog& events_;
};

class FakeWindowFactory : public WindowFactory {
 public:
  FakeWindowFactory(EventLog& events, FakeMainQueue& queue) : events_(events), queue_(queue) {}
  std::shared_ptr<Window> createWindow(const Rect& contentRect) override;
  std::shared_ptr<WebView> createWebView(const WebViewConfiguration& configuration) override;

  std::shared_ptr<FakeWindow> lastWindow;
  std::shared_ptr<FakeWebView> lastWebView;

 private:
  EventLog& events_;
  FakeMainQueue& queue_;
};

class FakeMenuBar : public MenuBar {
 public:
  explicit FakeMenuBar(EventLog& events) : events_(events) {}
  void setMainMenu(const std::vector<Menu>& m, MenuEvents* t) override {
    events_.add("menuBar.setMainMenu");
    menus = m;
    target = t;
  }

  std::vector<Menu> menus;
  MenuEvents* target = nullptr;

 private:
  EventLog& events_;
};

class FakeNotificationCenter : public NotificationCenter {
 public:
  explicit FakeNotificationCenter(EventLog& events) : events_(events) {}
  void setActivationHandler(std::function<void(const UserActivation&)> handler) override;
  void setClosedHandler(std::function<void()> handler) override;
  void watchAvailability(std::function<void(bool, std::optional<std::string>)> completion) override;
  void add(const NotificationContent& content,
           std::function<void(PostingAnswer)> completion) override;
  // Closes as many as `closable` allows, and records each call.
  std::size_t closeOldest(std::size_t count, double minimumAgeSeconds) override;

  struct Posted {
    NotificationContent content;
    std::function<void(PostingAnswer)> completion;
  };
  std::function<void(const UserActivation&)> activationHandler;
  std::function<void()> closedHandler;
  std::function<void(bool, std::optional<std::string>)> authorizationCompletion;
  std::vector<Posted> posted;
  // Set: every posting is answered with this at once, so answers come inside the ticks of a
  // test's clock rather than after them; the recorded completion is then empty.
  std::optional<PostingAnswer> answerAtOnce;
  size_t closable = 0;  // how many of ours are old enough to be closed
  std::vector<std::pair<size_t, double>> closeCalls;  // count, minimum age

 private:
  EventLog& events_;
};

class FakeBannerPanel : public BannerPanel {
 public:
  FakeBannerPanel(EventLog& events, FakeMainQueue& queue, Rect contentRect, int serial)
      : contentRect(contentRect), serial(serial), events_(events), queue_(queue) {}
  void setContent(const BannerContent& c,
                  std::function<void(const UserActivation&)> onClick) override;
  void setFrame(const Rect& f) override { frame = f; }
  void showWithoutFocus() override;
  void hide() override;
  // Ends after `durationSeconds` of virtual time.
  void animateAlpha(double alpha, double durationSeconds,
                    std::function<void()> completion) override;

  Rect contentRect;
  int serial;
  Rect frame;
  double alpha = 0;  // made transparent, as the real panel is
  bool visible = false;
  int orderOutCount = 0;
  std::optional<BannerContent> content;
  std::function<void(const UserActivation&)> click;

 private:
  EventLog& events_;
  FakeMainQueue& queue_;
};

class FakeBannerFactory : public BannerFactory {
 public:
  FakeBannerFactory(EventLog& events, FakeMainQueue& queue) : events_(events), queue_(queue) {}
  std::shared_ptr<BannerPanel> createPanel(const Rect& contentRect) override;
  std::vector<std::shared_ptr<FakeBannerPanel>> panels;

 private:
  EventLog& events_;
  FakeMainQueue& queue_;
};

class FakeTextMeasurer : public TextMeasurer {
 public:
  double boundingHeight(const std::string& text, double width, double height, double fontSize,
                        FontWeight weight) override;
  std::function<double(const std::string&)> heightFor = [](const std::string&) { return 15.0; };
  struct Call {
    std::string text;
    double width, height, fontSize;
    FontWeight weight;
  };
  std::vector<Call> calls;
};

class FakeSound : public Sound {
 public:
  explicit FakeSound(EventLog& events) : events_(events) {}
  bool play(const std::string& name) override;
  bool available = true;

 private:
  EventLog& events_;
};

class FakeUrlOpener : public UrlOpener {
 public:
  explicit FakeUrlOpener(EventLog& events) : events_(events) {}
  void openExternally(const std::string& url) override;
  std::vector<std::string> opened;

 private:
  EventLog& events_;
};

class FakeModalAlert : public ModalAlert {
 public:
  explicit FakeModalAlert(EventLog& events) : events_(events) {}
  void runModal(const AlertSpec& alert) override;
  std::vector<AlertSpec> shown;

 private:
  EventLog& events_;
};

class FakePlatform : public Platform {
 public:
  FakePlatform();
  explicit FakePlatform(std::string fileRoot);

  MainQueue& mainQueue() override { return queue; }
  Clock& clock() override { return clockImpl; }
  Application& application() override { return app; }
  FileManager& fileManager() override { return files; }
  DirectoryWatcher& directoryWatcher() override { return directories; }
  Bundle& bundle() override { return bundleImpl; }
  ProcessLauncher& processLauncher() override { return processes; }
  LoopbackListeners& loopbackListeners() override { return listeners; }
  HttpClient& httpClient() override { return http; }
  Screens& screens() override { return screensImpl; }
  WindowFactory& windowFactory() override { return windows; }
  MenuBar& menuBar() override { return menus; }
  NotificationCenter& notificationCenter() override { return notifications; }
  BannerFactory& bannerFactory() override { return banners; }
  TextMeasurer& textMeasurer() override { return text; }
  Sound& sound() override { return soundImpl; }
  UrlOpener& urlOpener() override { return urls; }
  ModalAlert& modalAlert() override { return alerts; }

  EventLog events;
  FakeMainQueue queue;
  FakeClock clockImpl{queue};
  FakeApplication app{events};
  RootedFileManager files;
  FakeDirectoryWatcher directories;
  FakeBundle bundleImpl;
  FakeProcessLauncher processes{events, &queue};
  FakeLoopbackListeners listeners;
  FakeHttpClient http{events, queue};
  FakeScreens screensImpl;
  FakeWindowFactory windows{events, queue};
  FakeMenuBar menus{events};
  FakeNotificationCenter notifications{events};
  FakeBannerFactory banners{events, queue};
  FakeTextMeasurer text;
  FakeSound soundImpl{events};
  FakeUrlOpener urls{events};
  FakeModalAlert alerts{events};
};

// A fresh, empty directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace vonel::testing
