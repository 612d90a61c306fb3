// The seam between the shell's logic and the desktop it runs on.
//
// Everything the logic needs from the outside world is one of the small interfaces below. The
// real implementation lives in platform/gtk/; the unit tests bring a recording one with a virtual
// clock. Geometry is in screen coordinates with the origin at the bottom left of the primary
// screen and y growing upwards; only platform/gtk/ converts to the toolkit's coordinates.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vonel::platform {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width * 0.5; }
  double midY() const { return y + height * 0.5; }
  bool operator==(const Rect&) const = default;
};

struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  bool operator==(const Color&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Main queue: the one thread that owns the shell's state.

// Deferred work that can be called off before it runs; a cancelled item never runs its body.
class WorkItem {
 public:
  virtual ~WorkItem() = default;
  virtual void cancel() = 0;
};

// A repeating timer; it keeps ticking for as long as the handle lives.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
};

class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Callable from any thread: runs `work` on the main thread on a later turn of the main loop.
  virtual void async(std::function<void()> work) = 0;
  // Main thread: runs `work` on the main thread `delaySeconds` from now unless cancelled first.
  virtual std::shared_ptr<WorkItem> asyncAfter(double delaySeconds, std::function<void()> work) = 0;
  // Main thread: first tick one interval from now, then one every interval.
  virtual std::shared_ptr<RepeatingTimer> scheduleRepeating(double intervalSeconds,
                                                            std::function<void()> tick) = 0;
  // Main thread, while quitting: runs pending and arriving work until `done` answers true or
  // `timeoutSeconds` have passed.
  virtual void runUntil(const std::function<bool()>& done, double timeoutSeconds) = 0;
};

// Two clocks: the wall clock only for a time that is shown or written (a log line), the monotonic
// one for every duration (time-outs, back-offs, graces, restart windows), since it is never set
// back nor forward.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wallNow() = 0;
  virtual std::chrono::steady_clock::time_point monotonicNow() = 0;
  // The monotonic clock in seconds from its own (arbitrary) start.
  double monotonicSeconds() {
    return std::chrono::duration<double>(monotonicNow().time_since_epoch()).count();
  }
};

// A wait between tries: the first, then twice the last, never over the maximum; reset starts over
// at the first.
class Backoff {
 public:
  constexpr Backoff(double firstSeconds, double maximumSeconds)
      : first_(firstSeconds), maximum_(maximumSeconds), upcoming_(firstSeconds) {}
  // The wait before the next try, counted as taken.
  double next() {
    const double wait = std::min(upcoming_, maximum_);
    upcoming_ = std::min(upcoming_ * 2, maximum_);
    ++taken_;
    return wait;
  }
  void reset() {
    upcoming_ = first_;
    taken_ = 0;
  }
  // Whether a wait was taken since the start or the last reset.
  bool running() const { return taken_ > 0; }
  // The wait before a try that `taken` earlier waits precede, for a count kept elsewhere.
  constexpr double after(std::size_t taken) const {
    double wait = first_;
    for (std::size_t i = 0; i < taken && wait < maximum_; ++i) wait *= 2;
    return std::min(wait, maximum_);
  }

 private:
  double first_;
  double maximum_;
  double upcoming_;
  std::size_t taken_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Application life cycle. The platform calls these on the main thread.
class ApplicationEvents {
 public:
  virtual ~ApplicationEvents() = default;
  virtual void applicationDidFinishLaunching() = 0;
  virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
  virtual void applicationWillTerminate() = 0;
};

// The user's action that asks for the main window (a click on a banner or a notification, a
// second launch): the time of its input event and the token the desktop handed over with it, each
// where known. A window manager that prevents focus stealing lets the window come forward for it.
struct UserActivation {
  uint32_t eventTime = 0;  // the display server's time of the user's input, 0 when unknown
  std::string token;       // a startup id or activation token, empty when none
  bool operator==(const UserActivation&) const = default;
};

class Application {
 public:
  virtual ~Application() = default;
  // Leaves the main loop through the normal quit path (applicationWillTerminate runs).
  virtual void quit() = 0;
};

// ---------------------------------------------------------------------------------------------
// Files and well-known places.
class FileManager {
 public:
  virtual ~FileManager() = default;
  // True for an entry of any kind at `path`.
  virtual bool fileExists(const std::string& path) = 0;
  // True for a regular file that the process may execute.
  virtual bool isExecutableFile(const std::string& path) = 0;
  // Creates `path` and its missing parents; an existing directory counts as success.
  virtual bool createDirectories(const std::string& path) = 0;
};

// How a file in a watched directory changed: its content was written (or it was created), or it
// arrived under its name by a rename or a move into the directory.
enum class FileChange { Written, Arrived };

// A watch on one directory; it lasts as long as the handle.
class DirectoryWatch {
 public:
  virtual ~DirectoryWatch() = default;
  // True when the system has no change notification for this directory and the watch falls back
  // to polling it (slowly): the caller must look for itself as often as it needs to.
  virtual bool polling() const = 0;
};

class DirectoryWatcher {
 public:
  virtual ~DirectoryWatcher() = default;
  // Main thread. `changed` runs on the main thread with the name of the file in `directory` and
  // how it changed. None when the directory cannot be watched at all.
  virtual std::shared_ptr<DirectoryWatch> watch(
      const std::string& directory,
      std::function<void(const std::string& name, FileChange change)> changed) = 0;
};

class Bundle {
 public:
  virtual ~Bundle() = default;
  // The resource directory of the installed program (PREFIX/share/vonel), if known.
  virtual std::optional<std::string> resourcePath() = 0;
  // The installation prefix itself.
  virtual std::string bundlePath() = 0;
  // The user's per-application data directory root (the XDG data home).
  virtual std::string userDataDirectory() = 0;
};

// ---------------------------------------------------------------------------------------------
// Child process.
struct ProcessSpec {
  std::string executable;
  std::vector<std::string> arguments;  // not counting the executable itself
  std::string workingDirectory;
  std::map<std::string, std::string> environment;  // the child's whole environment
};

// How a child process ended: its exit status, or the signal that ended it.
struct ProcessExit {
  bool signaled = false;
  int status = 0;            // exit status, or the signal number when `signaled`
  bool treeRemains = false;  // processes it started still run (a daemon it forked, say)
  bool operator==(const ProcessExit&) const = default;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int64_t processId() const = 0;
  // False once the child has exited (it is reaped, so its id is never signalled again).
  virtual bool isRunning() const = 0;
  // Stops the child and every process it started, at any depth and in any session: the
  // termination signal and SIGCONT (so that a stopped one receives it) now, the kill signal to
  // whatever is left after a grace time of about 2 s. `stopped`, if given, runs on the main
  // thread once they are gone; without it nothing waits (quitting).
  virtual void terminate(std::function<void()> stopped = nullptr) = 0;
  // `handler` runs once, on the main thread, when the child has exited and been reaped.
  virtual void setExitHandler(std::function<void(const ProcessExit&)> handler) = 0;
  // Whether `pid` is the child or a process it started, at any depth and in any session.
  virtual bool treeContains(int64_t pid) const = 0;
  // After the child's exit, what it started stands for it: isRunning answers true until none of
  // it is left, and then `ended` runs once, on the main thread.
  virtual void watchTree(std::function<void()> ended) = 0;
};

// What stopping an earlier run's leftovers found.
struct LeftoverStop {
  size_t stopped = 0;         // processes stopped
  std::string recordProblem;  // why the record's folder is not used, empty when it is or is none
};

struct LaunchResult {
  std::shared_ptr<ChildProcess> process;  // empty when the launch failed
  std::string errorDescription;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // The environment Vonel was started with, for the processes it starts.
  virtual std::map<std::string, std::string> environment() = 0;
  // Output and error go to the null device; standard input is inherited. The child leads a
  // process group of its own and gets the termination signal when the shell's process dies.
  virtual LaunchResult launch(const ProcessSpec& processSpec) = 0;
  // Stops the processes that an earlier run started and left behind (it was killed before it
  // could stop them), as far as its record names them and they carry that run's mark.
  // `done` runs on the main thread with how many were stopped; at once when there are none.
  virtual void stopLeftovers(std::function<void(const LeftoverStop&)> done) = 0;
};

// A program listening on a port, as far as the system shows it.
struct PortHolder {
  uint32_t uid = 0;
  std::optional<int64_t> pid;  // none when its process cannot be seen (another user's)
  std::string command;         // its command line, when the process can be seen
  std::string executable;      // the name of its program file, when the process can be seen
  bool operator==(const PortHolder&) const = default;
};

// Who listens on a loopback TCP port.
class LoopbackListeners {
 public:
  virtual ~LoopbackListeners() = default;
  // User ids owning the sockets that listen on `port` and accept connections to 127.0.0.1.
  virtual std::vector<uint32_t> listenerUids(uint16_t port) = 0;
  // The listeners of `port` (as for listenerUids) with the processes holding them.
  virtual std::vector<PortHolder> holders(uint16_t port) = 0;
  virtual uint32_t currentUid() = 0;
};

// ---------------------------------------------------------------------------------------------
// HTTP.
struct HttpRequest {
  std::string url;
  double timeoutSeconds = 60;
  bool ignoreLocalCache = true;
};

struct HttpResponse {
  bool isHttp = false;  // a response with a status line arrived
  int statusCode = 0;
  std::optional<std::string> error;  // transport failure or time-out
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends a GET; `completion` runs exactly once, on a thread of the client's choosing.
  virtual void get(const HttpRequest& request, std::function<void(HttpResponse)> completion) = 0;
};

// ---------------------------------------------------------------------------------------------
// Screens, window and web view.
struct Screen {
  std::string name;
  Rect frame;
  Rect visibleFrame;  // without panels and docks
  bool operator==(const Screen&) const = default;
};

class Screens {
 public:
  virtual ~Screens() = default;
  virtual std::optional<Screen> mainScreen() = 0;
  virtual std::vector<Screen> screens() = 0;
};

struct NavigationAction {
  std::optional<std::string> url;  // the request's absolute address, if it has one
  bool userGesture = false;        // a click or key press of the user started it
  bool newWindow = false;          // it asks for a new window (a link's target, window.open)
  std::string httpMethod;          // "GET", "POST", ...; empty when not known
};

enum class NavigationPolicy { Cancel = 0, Allow = 1 };

// Whether the page's process runs in its sandbox, as the system shows it once the first page
// has come.
struct ContentConfinement {
  bool sandboxRequested = false;  // the sandbox was asked of the web engine
  std::string notRequestedBecause;
  std::optional<int64_t> pid;  // the web content process that was looked at
  bool ownMountNamespace = false;
  bool seccompFilter = false;
  bool seesHome = true;  // the user's home directory is visible to it
};

struct NavigationError {
  std::string localizedDescription;
  // The load stopped because a policy decision cancelled it (a cancelled redirect, say).
  bool interruptedByPolicy = false;
};

// Names one load the shell asked of its web view. The view reports the end of every navigation
// under the ticket of the load the shell asked last: the page's own navigations (links, reloads)
// belong to the page that load brought.
struct LoadTicket {
  uint64_t serial = 0;  // 0: no load asked yet
  bool operator==(const LoadTicket&) const = default;
};

// Navigation and UI events of the web view; the platform calls them on the main thread.
class WebViewEvents {
 public:
  virtual ~WebViewEvents() = default;
  virtual void webViewDidFinishNavigation(LoadTicket load) = 0;
  virtual void webViewDidFailNavigation(LoadTicket load, const NavigationError& error) = 0;
  virtual void webViewDidFailProvisionalNavigation(LoadTicket load,
                                                   const NavigationError& error) = 0;
  // The load asked last ended because the shell stopped it (`WebView::stopLoading`); nothing
  // failed.
  virtual void webViewDidStopLoading(LoadTicket load) = 0;
  // The page's process ended; the load under way, if any, will report no end of its own.
  virtual void webViewWebContentProcessDidTerminate() = 0;
  // The user pressed a mouse button or a key in the page (before the page sees it).
  virtual void webViewUserActed() = 0;
  // A new document replaced the page in the window (the main frame committed).
  virtual void webViewDidCommitNavigation() = 0;
  // Once, when the view's first page has come.
  virtual void webViewContentConfinementFound(const ContentConfinement& confinement) = 0;
  // `decisionHandler` must be called exactly once.
  virtual void webViewDecidePolicyForNavigationAction(
      const NavigationAction& action, std::function<void(NavigationPolicy)> decisionHandler) = 0;
  // A request for a new window; the shell never returns a web view for it.
  virtual void webViewCreateWebViewForNavigationAction(const NavigationAction& action) = 0;
  // The page's script waits until `completionHandler` has been called.
  virtual void webViewRunJavaScriptAlertPanel(const std::string& message,
                                              std::function<void()> completionHandler) = 0;
};

enum class EditingCommand { Undo, Redo, Cut, Copy, Paste, SelectAll };

class WebView {
 public:
  virtual ~WebView() = default;
  // Where the view reports its navigation and page events.
  virtual void setEventHandler(WebViewEvents* events) = 0;
  // Shows `html` with no base address.
  virtual void showHTML(const std::string& html, LoadTicket load) = 0;
  // A request not committed within its time-out is stopped and fails like any other load.
  virtual void loadRequest(const HttpRequest& request, LoadTicket load) = 0;
  // Cuts the load asked last short. Its end is always reported, once: as stopped, or as its own
  // finish or failure when it had got too far to be stopped.
  virtual void stopLoading() = 0;
  virtual void reloadBypassingCache() = 0;
  // Runs `script` in the main frame; result and errors are dropped.
  virtual void runScript(const std::string& script) = 0;
  virtual std::optional<std::string> url() = 0;
  virtual void performEditingCommand(EditingCommand command) = 0;
};

struct WebViewConfiguration {
  bool developerExtrasEnabled = false;
  // The page's process in the web engine's sandbox, where the system allows one.
  bool sandboxed = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void setTitle(const std::string& title) = 0;
  // The dark look and its background colour; where the user chose a desktop theme of their own,
  // the window follows that theme instead.
  virtual void setDarkAppearance() = 0;
  virtual void setBackgroundColor(const Color& color) = 0;
  virtual void setContentView(WebView& webView) = 0;
  // Shows the window and raises it with the focus: for `activation`, the user's action that asks
  // for it, or none for the shell's own doing (its first showing).
  virtual void present(const std::optional<UserActivation>& activation) = 0;
  // The screen that holds most of the window, or none.
  virtual std::optional<Screen> screen() = 0;
  virtual void minimize() = 0;
  virtual void toggleMaximized() = 0;
};

class WindowFactory {
 public:
  virtual ~WindowFactory() = default;
  // A titled, closable, minimisable, resizable window whose content area is `contentRect`.
  virtual std::shared_ptr<Window> createWindow(const Rect& contentRect) = 0;
  virtual std::shared_ptr<WebView> createWebView(const WebViewConfiguration& configuration) = 0;
};

// ---------------------------------------------------------------------------------------------
// Main menu.
// The modifiers held with a menu item's key: `command` is the platform's primary one (Ctrl here),
// `option` its second (Alt).
struct KeyModifiers {
  bool command = true;
  bool option = false;
  bool shift = false;
  bool operator==(const KeyModifiers&) const = default;
};

// A menu item's key combination. An upper-case letter brings Shift with it.
struct Shortcut {
  std::string key;  // one character
  KeyModifiers modifiers;
  bool operator==(const Shortcut&) const = default;
};

// What a menu item does. The compiler, not a name match, ties each item to its handler.
enum class WindowCommand { Minimize, ToggleMaximized };
enum class ApplicationCommand { ReloadPage, Hide, Quit };
// A command of the page, forwarded to its script hook by identifier.
struct PageCommand {
  std::string identifier;
  bool operator==(const PageCommand&) const = default;
};
using MenuCommand = std::variant<EditingCommand, WindowCommand, ApplicationCommand, PageCommand>;

struct MenuItem {
  std::string title;
  std::optional<MenuCommand> command;  // none for a separator
  std::optional<Shortcut> shortcut;

  bool isSeparator() const { return !command; }
};

struct Menu {
  std::string title;  // empty for the application menu
  std::vector<MenuItem> items;
  char accessKey = 0;  // the letter that opens the menu with Alt, 0 for none
};

// The user chose a menu item, by pointer or by its shortcut; the item's command arrives.
class MenuEvents {
 public:
  virtual ~MenuEvents() = default;
  virtual void performMenuCommand(const MenuCommand& command) = 0;
};

class MenuBar {
 public:
  virtual ~MenuBar() = default;
  // Installs the menus in order as the main menu. The menu holding the window commands is the
  // Window menu, which also lists the open windows.
  virtual void setMainMenu(const std::vector<Menu>& menus, MenuEvents* target) = 0;
};

// ---------------------------------------------------------------------------------------------
// Alerts: notifications, banner panel, text measurement, sound.
struct NotificationContent {
  std::string title;
  std::optional<std::string> subtitle;
  std::string body;
  bool defaultSound = false;
};

// Why a posting did not reach the screen.
enum class PostingFailure {
  Refused,     // the service said no, and no notification of ours is open there
  AtCapacity,  // the service shows as many as it will; room comes when one of ours closes
  NoAnswer,    // the service left or the bus connection dropped before an answer came
  TimedOut,    // the service took too long to answer
};

struct PostingError {
  PostingFailure failure = PostingFailure::Refused;
  std::string text;
};

// The service's answer to a posting: any reply means it took the alert; an error says why not.
struct PostingAnswer {
  PostingAnswer(std::nullopt_t) {}  // NOLINT: a plain reply reads as "no error"
  PostingAnswer(PostingError failure) : error(std::move(failure)) {}  // NOLINT
  std::optional<PostingError> error;
  // Taken, but the reply was not the notification id the protocol names: its D-Bus type.
  std::string unexpectedReply;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Called when the user clicks one of the shell's notifications, with that click.
  virtual void setActivationHandler(std::function<void(const UserActivation&)> handler) = 0;
  // Called when one of the shell's notifications closes, on the main thread.
  virtual void setClosedHandler(std::function<void()> handler) = 0;
  // Whether a notification service answers. `completion` runs with the first answer, possibly
  // on another thread, and again at every change of it for the rest of the run (a service that
  // appears or leaves): available, and an error text if any.
  virtual void watchAvailability(
      std::function<void(bool available, std::optional<std::string> error)> completion) = 0;
  // Posts at once; `completion` runs once, possibly on another thread, with the answer. The
  // caller keeps the number awaiting an answer small.
  virtual void add(const NotificationContent& content,
                   std::function<void(PostingAnswer answer)> completion) = 0;
  // Main thread. Closes up to `count` of the shell's notifications that the service still counts
  // as open and that were taken at least `minimumAgeSeconds` ago, oldest first; how many. A
  // service at its limit that never reports a close has room again this way.
  virtual std::size_t closeOldest(std::size_t count, double minimumAgeSeconds) = 0;
};

enum class FontWeight { Regular, Medium, Semibold };
enum class TextAlignment { Natural, Right };

struct LabelSpec {
  Rect frame;
  std::string text;
  double fontSize = 12;
  FontWeight weight = FontWeight::Regular;
  double textAlpha = 1;  // white at this alpha
  TextAlignment alignment = TextAlignment::Natural;
  bool wraps = false;          // wrapping label, no line limit; otherwise one line
  bool truncatesTail = false;  // cut at the end with an ellipsis
};

struct BannerContent {
  Rect backgroundFrame;
  double cornerRadius = 0;
  double borderWidth = 0;
  double borderAlpha = 0;  // white at this alpha
  Rect iconFrame;
  std::vector<LabelSpec> labels;  // back to front
};

class BannerPanel {
 public:
  virtual ~BannerPanel() = default;
  // `onClick` runs with the user's click on the panel.
  virtual void setContent(const BannerContent& content,
                          std::function<void(const UserActivation&)> onClick) = 0;
  virtual void setFrame(const Rect& frame) = 0;
  // Shows the panel above other windows without activating the application or taking focus.
  virtual void showWithoutFocus() = 0;
  virtual void hide() = 0;
  // Animates the alpha; `completion` (may be empty) runs on the main thread when it ends.
  virtual void animateAlpha(double alpha, double durationSeconds,
                            std::function<void()> completion) = 0;
};

class BannerFactory {
 public:
  virtual ~BannerFactory() = default;
  // A borderless, non-activating, translucent dark panel with a shadow, on every workspace (in
  // the colours of a desktop theme the user chose, where there is one). It starts fully
  // transparent: it appears through animateAlpha.
  virtual std::shared_ptr<BannerPanel> createPanel(const Rect& contentRect) = 0;
};

class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // Height of `text` wrapped to `width` in the system font of `fontSize` and `weight`.
  virtual double boundingHeight(const std::string& text, double width, double height,
                                double fontSize, FontWeight weight) = 0;
};

class Sound {
 public:
  virtual ~Sound() = default;
  // Plays the named system sound; false when there is no such sound.
  virtual bool play(const std::string& name) = 0;
};

// ---------------------------------------------------------------------------------------------
// Handing things to the rest of the desktop.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void openExternally(const std::string& url) = 0;
};

struct AlertSpec {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;
};

class ModalAlert {
 public:
  virtual ~ModalAlert() = default;
  // Application-modal; returns when a button was pressed.
  virtual void runModal(const AlertSpec& alert) = 0;
};

// ---------------------------------------------------------------------------------------------
// Everything above, as one object the application object is given.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual MainQueue& mainQueue() = 0;
  virtual Clock& clock() = 0;
  virtual Application& application() = 0;
  virtual FileManager& fileManager() = 0;
  virtual DirectoryWatcher& directoryWatcher() = 0;
  virtual Bundle& bundle() = 0;
  virtual ProcessLauncher& processLauncher() = 0;
  virtual LoopbackListeners& loopbackListeners() = 0;
  virtual HttpClient& httpClient() = 0;
  virtual Screens& screens() = 0;
  virtual WindowFactory& windowFactory() = 0;
  virtual MenuBar& menuBar() = 0;
  virtual NotificationCenter& notificationCenter() = 0;
  virtual BannerFactory& bannerFactory() = 0;
  virtual TextMeasurer& textMeasurer() = 0;
  virtual Sound& sound() = 0;
  virtual UrlOpener& urlOpener() = 0;
  virtual ModalAlert& modalAlert() = 0;
};

}  // namespace vonel::platform
