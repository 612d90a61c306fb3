/*
 * Stands in for the operating system in unit tests: a main queue on virtual time, a clock that
 * reads it, and processes, HTTP, windows and notifications with scripted behaviour. Work handed to
 * the queue waits until a test pumps it, and advance and runUntil move time from one due moment to
 * the next. Delayed effects such as HTTP answers, process stops and alpha changes go through that
 * same queue, so their order is repeatable. The fakes also write calls to an event log that tests
 * read back in order.
 */
#include "tests/unit/fake_platform.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vonel::testing {

namespace {

const char* editingCommandName(EditingCommand command) {
  // With no default label, compilers that check enum switches can point out a newly added command
  // that has no name here.
  switch (command) {
    case EditingCommand::Undo:
      return "Undo";
    case EditingCommand::Redo:
      return "Redo";
    case EditingCommand::Cut:
      return "Cut";
    case EditingCommand::Copy:
      return "Copy";
    case EditingCommand::Paste:
      return "Paste";
    case EditingCommand::SelectAll:
      return "SelectAll";
  }
  return "?";
}

}  // namespace

void EventLog::add(std::string event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<std::string> EventLog::all() const {
  // The result is a copy made under the lock, so the caller can walk it while other threads keep
  // adding.
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> EventLog::matching(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> found;
  // rfind with position 0 can match only at the start, which makes this a prefix test:
  // "banner.hide" finds "banner.hide 2".
  for (const auto& e : events_)
    if (e.rfind(prefix, 0) == 0) found.push_back(e);
  return found;
}

void EventLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

// --- main queue -------------------------------------------------------------------------------

void FakeMainQueue::async(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  immediate_.push_back(std::move(work));
}

std::shared_ptr<WorkItem> FakeMainQueue::asyncAfter(double delaySeconds,
                                                    std::function<void()> work) {
  auto item = std::make_shared<FakeWorkItem>();
  std::lock_guard<std::mutex> lock(mutex_);
  // The sequence number breaks ties, so items with the same due time run in the order they were
  // scheduled. The queue shares ownership of the item, so the work stays scheduled even if the
  // caller drops the returned pointer.
  delayed_.push_back({now_ + delaySeconds, sequence_++, std::move(work), item});
  return item;
}

std::shared_ptr<RepeatingTimer> FakeMainQueue::scheduleRepeating(double intervalSeconds,
                                                                 std::function<void()> tick) {
  auto handle = std::make_shared<FakeTimer>();
  std::lock_guard<std::mutex> lock(mutex_);
  // The first tick comes one full interval from now. The queue watches the handle without owning
  // it, so the timer lives only as long as the caller keeps the returned pointer.
  repeating_.push_back({intervalSeconds, now_ + intervalSeconds, std::move(tick), handle});
  return handle;
}

// Runs at most one piece of work and reports whether there was any. Immediate work goes first,
// then the earliest due delayed item, then the first due timer in registration order. The work is
// taken out under the lock but called after it is released, because it may well post to this queue
// again.
bool FakeMainQueue::runOneDue() {
  std::function<void()> work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!immediate_.empty()) {
      work = std::move(immediate_.front());
      immediate_.pop_front();
    } else {
      auto due = delayed_.end();
      for (auto it = delayed_.begin(); it != delayed_.end(); ++it) {
        // The tolerance absorbs rounding: 0.1 + 0.2 gives a due time slightly above 0.3, which
        // must still count as due when now_ is 0.3.
        if (it->due > now_ + 1e-9) continue;
        if (due == delayed_.end() || it->due < due->due ||
            (it->due == due->due && it->sequence < due->sequence))
          due = it;
      }
      if (due != delayed_.end()) {
        // Item and work are taken out before the erase, which invalidates the iterator.
        auto item = due->item;
        auto body = std::move(due->work);
        delayed_.erase(due);
        // Dropping a cancelled item counts as progress. Returning false here would make
        // runUntilIdle stop with other due work still waiting.
        if (item->isCancelled()) return true;
        work = std::move(body);
      } else {
        for (auto& timer : repeating_) {
          if (timer.handle.expired() || timer.nextDue > now_ + 1e-9) continue;
          // Counting from the planned time, not from now_, keeps ticks on a fixed grid. The
          // interval must be above zero, or the timer stays due and runUntilIdle never returns.
          timer.nextDue += timer.interval;
          // The tick is copied, not moved, because the timer needs it again next time.
          work = timer.tick;
          break;
        }
      }
    }
  }
  if (!work) return false;
  work();
  return true;
}

void FakeMainQueue::runUntilIdle() {
  while (runOneDue()) {
  }
}

// Moves time forward in stops, so work sees now_ at its own due time, not at the end of the span.
// From 0.5 with an item due at 1, advance(10) runs it at 1 and finishes at 10.5; if that item
// schedules another 2 seconds later, that one runs at 3 in the same call. advance(0) just runs
// what is already due.
void FakeMainQueue::advance(double seconds) {
  const double end = now_ + seconds;
  runUntilIdle();
  for (;;) {
    double next = end;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& d : delayed_) next = std::min(next, d.due);
      for (const auto& t : repeating_)
        if (!t.handle.expired()) next = std::min(next, t.nextDue);
    }
    if (next > end) next = end;
    now_ = std::max(now_, next);
    runUntilIdle();
    if (now_ >= end - 1e-12) break;
  }
  now_ = end;
}

// Checks done before each piece of work, so whatever is left after it turns true stays queued and
// time stops there. A timeout is not reported; the caller has to check its condition again.
void FakeMainQueue::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  const double end = now_ + timeoutSeconds;
  for (;;) {
    while (!done() && runOneDue()) {
    }
    if (done()) return;
    double next = end;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& d : delayed_) next = std::min(next, d.due);
      for (const auto& t : repeating_)
        if (!t.handle.expired()) next = std::min(next, t.nextDue);
    }
    // Tested only after the work due at this moment has run, so an item due exactly at the
    // deadline still gets its turn.
    if (now_ >= end - 1e-12) return;
    now_ = std::max(now_, std::min(next, end));
  }
}

size_t FakeMainQueue::pendingDelayed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cancelled items stay in the list until their due time, so they have to be filtered out.
  // Immediate work and timers are not counted.
  return static_cast<size_t>(std::count_if(
      delayed_.begin(), delayed_.end(), [](const Delayed& d) { return !d.item->isCancelled(); }));
}

std::chrono::system_clock::time_point FakeClock::wallNow() {
  // Both clocks derive from the queue's time and so advance together. At 1.5 seconds this gives
  // 1,500,000 microseconds past the fixed epoch; fractions of a microsecond are cut off.
  const auto micros = static_cast<int64_t>(queue_.now() * 1e6);
  return std::chrono::system_clock::time_point(std::chrono::seconds(kEpochSeconds)) +
         std::chrono::microseconds(micros);
}

std::chrono::steady_clock::time_point FakeClock::monotonicNow() {
  return std::chrono::steady_clock::time_point(
      std::chrono::microseconds(static_cast<int64_t>(queue_.now() * 1e6)));
}

// --- processes and HTTP -----------------------------------------------------------------------

void FakeChildProcess::exit(ProcessExit how) {
  running = false;
  events_.add("process.exit " + std::to_string(pid_));
  // The handler is moved out before the call, so it can install a new exitHandler without
  // overwriting the function that is running.
  if (auto handler = std::move(exitHandler)) handler(how);
}

void FakeChildProcess::terminate(std::function<void()> stopped) {
  events_.add("process.terminate " + std::to_string(pid_));
  // Without a queue or a stop time the caller is answered at once, inside this call, and running
  // keeps its value.
  if (!queue_ || !stopSeconds_) {
    if (stopped) stopped();
    return;
  }
  if (stopped) stopWaiters_.push_back(std::move(stopped));
  // Later calls join the stop already under way. With a stop time of 3, calls at 0 and 2 are both
  // answered at 3, by a single timer.
  if (std::exchange(stopping_, true)) return;
  // The queued step must not keep the process alive; if the process is gone by then, the step does
  // nothing.
  std::weak_ptr<FakeChildProcess> weak = weak_from_this();
  queue_->asyncAfter(*stopSeconds_, [weak] {
    if (const auto self = weak.lock()) self->treeGone();
  });
}

void FakeChildProcess::treeGone() {
  stopping_ = false;
  running = false;
  events_.add("process.treeGone " + std::to_string(pid_));
  // State is reset and the list emptied before the callbacks run, so one that calls terminate
  // again starts a fresh stop and does not alter the list being walked.
  for (auto& stopped : std::exchange(stopWaiters_, {})) stopped();
}

void FakeChildProcess::endTree() {
  running = false;
  events_.add("process.treeEnded " + std::to_string(pid_));
  if (auto ended = std::move(treeEnded)) ended();
}

LaunchResult FakeProcessLauncher::launch(const ProcessSpec& processSpec) {
  // Recorded before the failure check, so failed attempts show up too. A process id is used up
  // only by a successful launch.
  launched.push_back(processSpec);
  if (failure) {
    events_.add("process.launchFailed");
    return {nullptr, *failure};
  }
  lastProcess = std::make_shared<FakeChildProcess>(events_, nextPid++, queue_, stopSeconds);
  events_.add("process.launch " + std::to_string(lastProcess->processId()));
  return {lastProcess, {}};
}

void FakeHttpClient::get(const HttpRequest& request, std::function<void(HttpResponse)> completion) {
  requests.push_back(request);
  events_.add("http.get " + request.url);
  // The answer is fixed when the request is made and only its delivery waits, so changing the
  // responder later does not affect it. Even with zero latency the completion runs from the queue,
  // not inside get.
  HttpResponse response = responder(request);
  queue_.asyncAfter(latencySeconds,
                    [completion = std::move(completion), response] { completion(response); });
}

// --- window and web view ----------------------------------------------------------------------

void FakeWebView::showHTML(const std::string& html, LoadTicket load) {
  lastLoad = load;
  htmlLoads.push_back(html);
  currentURL.reset();
  events_.add("webView.showHTML");
  if (!htmlFinishes) return;
  queue_.async([this, load] {
    // A newer load changes lastLoad, so the finish of a superseded one is not reported. The lambda
    // holds a plain this, so the view must outlive the queued work.
    if (handler && lastLoad == load) handler->webViewDidFinishNavigation(load);
  });
}

// Unlike showHTML, this queues no finish; a test that needs one has to call the handler itself.
void FakeWebView::loadRequest(const HttpRequest& request, LoadTicket load) {
  lastLoad = load;
  requestLoads.push_back(request);
  events_.add("webView.loadRequest " + request.url);
}

void FakeWebView::runScript(const std::string& script) {
  scripts.push_back(script);
  events_.add("webView.runScript " + script);
}

void FakeWebView::performEditingCommand(EditingCommand command) {
  events_.add(std::string("webView.performEditingCommand ") + editingCommandName(command));
}

void FakeWindow::setTitle(const std::string& t) {
  title = t;
  events_.add("window.setTitle");
}

void FakeWindow::setBackgroundColor(const Color& color) {
  background = color;
  events_.add("window.setBackgroundColor");
}

void FakeWindow::setContentView(WebView& view) {
  // Keeps only the address, so the view must outlive its use through contentView.
  contentView = &view;
  events_.add("window.setContentView");
}

std::shared_ptr<Window> FakeWindowFactory::createWindow(const Rect& contentRect) {
  lastWindow = std::make_shared<FakeWindow>(events_, contentRect);
  events_.add("windowFactory.createWindow");
  return lastWindow;
}

std::shared_ptr<WebView> FakeWindowFactory::createWebView(
    const WebViewConfiguration& configuration) {
  lastWebView = std::make_shared<FakeWebView>(events_, queue_);
  lastWebView->configuration = configuration;
  events_.add("windowFactory.createWebView");
  return lastWebView;
}

// --- directory watches ----------------------------------------------------------------------

std::shared_ptr<DirectoryWatch> FakeDirectoryWatcher::watch(
    const std::string& directory, std::function<void(const std::string&, FileChange)> changed) {
  if (fails) return nullptr;
  auto handle = std::make_shared<Watch>(!notifies);
  watches.push_back({directory, std::move(changed), handle});
  return handle;
}

void FakeDirectoryWatcher::fire(const std::string& directory, const std::string& name,
                                FileChange change) {
  // Directories must match character for character. Watches whose handle was dropped are skipped,
  // and several on one directory are all told.
  for (const Watched& w : watches)
    if (w.directory == directory && !w.handle.expired()) w.changed(name, change);
}

// --- notifications, banner, text, sound, URLs, alerts ---------------------------------------

void FakeNotificationCenter::setActivationHandler(
    std::function<void(const UserActivation&)> handler) {
  activationHandler = std::move(handler);
  events_.add("notifications.setActivationHandler");
}

void FakeNotificationCenter::setClosedHandler(std::function<void()> handler) {
  closedHandler = std::move(handler);
  events_.add("notifications.setClosedHandler");
}

void FakeNotificationCenter::watchAvailability(
    std::function<void(bool, std::optional<std::string>)> completion) {
  authorizationCompletion = std::move(completion);
  events_.add("notifications.watchAvailability");
}

void FakeNotificationCenter::add(const NotificationContent& content,
                                 std::function<void(PostingAnswer)> completion) {
  events_.add("notifications.add " + content.title);
  if (answerAtOnce) {
    // Answered from inside add(), as a service on another thread may; the completion is spent.
    posted.push_back({content, nullptr});
    completion(*answerAtOnce);
    return;
  }
  // The completion is kept so that the test can answer later, at a moment it chooses.
  posted.push_back({content, std::move(completion)});
}

std::size_t FakeNotificationCenter::closeOldest(std::size_t count, double minimumAgeSeconds) {
  closeCalls.push_back({count, minimumAgeSeconds});
  // With count 5 and closable 3 this closes 3 and leaves 0. The minimum age is recorded but has no
  // effect on the result.
  const std::size_t closed = std::min(count, closable);
  closable -= closed;
  events_.add("notifications.closeOldest " + std::to_string(closed));
  return closed;
}

void FakeBannerPanel::setContent(const BannerContent& c,
                                 std::function<void(const UserActivation&)> onClick) {
  content = c;
  click = std::move(onClick);
}

void FakeBannerPanel::showWithoutFocus() {
  visible = true;
  events_.add("banner.showWithoutFocus " + std::to_string(serial));
}

void FakeBannerPanel::hide() {
  visible = false;
  ++orderOutCount;
  events_.add("banner.hide " + std::to_string(serial));
}

void FakeBannerPanel::animateAlpha(double target, double durationSeconds,
                                   std::function<void()> completion) {
  events_.add("banner.animateAlpha " + std::to_string(serial) + " " + std::to_string(target));
  // Alpha jumps to the target when the duration is over, with no values in between, and is already
  // set when the completion runs. Hiding the panel does not cancel this.
  queue_.asyncAfter(durationSeconds, [this, target, completion = std::move(completion)] {
    alpha = target;
    if (completion) completion();
  });
}

std::shared_ptr<BannerPanel> FakeBannerFactory::createPanel(const Rect& contentRect) {
  // Serials start at 1 and follow creation order, which lets log entries tell panels apart.
  auto panel = std::make_shared<FakeBannerPanel>(events_, queue_, contentRect,
                                                 static_cast<int>(panels.size()) + 1);
  panels.push_back(panel);
  events_.add("banner.createPanel " + std::to_string(panel->serial));
  return panel;
}

double FakeTextMeasurer::boundingHeight(const std::string& text, double width, double height,
                                        double fontSize, FontWeight weight) {
  // Width, height and font are only recorded; the text alone decides the result.
  calls.push_back({text, width, height, fontSize, weight});
  return heightFor(text);
}

bool FakeSound::play(const std::string& name) {
  if (!available) return false;
  events_.add("sound.play " + name);
  return true;
}

void FakeUrlOpener::openExternally(const std::string& url) {
  opened.push_back(url);
  events_.add("urlOpener.openExternally " + url);
}

void FakeModalAlert::runModal(const AlertSpec& alert) {
  shown.push_back(alert);
  events_.add("alert.runModal " + alert.messageText);
}

FakePlatform::FakePlatform() : files("") {}
FakePlatform::FakePlatform(std::string fileRoot) : files(std::move(fileRoot)) {}

// --- files ------------------------------------------------------------------------------------

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vonel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable buffer. If it fails, path_ stays empty
  // and the destructor removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  // Replaces existing content. Missing parent directories are not created, and a failed open or
  // write is not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace vonel::testing
