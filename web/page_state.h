// What the window's web view shows, and the loads the shell has asked of it.
//
// Every load the shell asks carries a ticket; the view reports each navigation's end under the
// ticket of the load asked last, so what the window shows is known from the ticket, never
// guessed from an address.
//
//   state           | entered by                                | left by
//   ----------------+-------------------------------------------+-------------------------------
//   status held     | showStatusUnlessLoadedWithin              | load: the request goes at once,
//                   |                                           | no status page; the hold's end
//   status loading  | showStatus, the hold's end                | its end (finish, failure, the
//                   |                                           | page's process ending, its stop):
//                   |                                           | status shown; a waiting request
//                   |                                           | starts
//   status shown    | the status page's end                     | showStatus, load
//   engine over     | load or the waiting request's start while | finish: engine shown;
//     status        | a status page is held or shown            | showStatus
//   engine loading  | load from nothing or an engine page       | finish: engine shown; showStatus
//   engine shown    | the engine load's finish                  | showStatus, load
//
// An engine request asked while a status page is loading stops that page and waits for the
// view's report of its end (stopped, or finished if it had got too far), then starts on a later
// turn of the main loop: with two loads in flight at once WebKit can cancel the newer and show
// the older. A newer status page drops the waiting request, as it would replace one under way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace vonel::web {

enum class PageKind { Status, Engine };

class PageState : public std::enable_shared_from_this<PageState> {
 public:
  explicit PageState(platform::MainQueue& mainQueue) : mainQueue_(mainQueue) {}

  void attach(std::shared_ptr<platform::WebView> view) { view_ = std::move(view); }

  void showStatus(const std::string& html);
  // The status page, unless an engine request comes within `holdSeconds`: then that request is
  // a fresh view's first and only load, and the user never sees the page flash by.
  void showStatusUnlessLoadedWithin(const std::string& html, double holdSeconds);
  void load(const platform::HttpRequest& request);

  // The view's reports. A finish or failure under an older ticket than the last asked is stale.
  void finished(platform::LoadTicket load);
  void failed(platform::LoadTicket load);
  void webProcessEnded();

  // The shell's own page is showing, or on its way: until an engine page has finished loading.
  bool statusPageShowing() const;

  // The navigation policy's answer for the window's own load: a failure that a cancellation
  // causes is not the engine's. Cleared by the next finish.
  void policyAnswered(bool cancelled) { cancelledByPolicy_ = cancelled; }
  bool takeCancellationByPolicy() { return std::exchange(cancelledByPolicy_, false); }

 private:
  enum class Shown {
    Nothing,
    StatusHeld,
    StatusLoading,
    Status,
    EngineOverStatus,  // an engine load under way while the status page is still on screen
    EngineLoading,
    Engine
  };

  platform::LoadTicket nextTicket() { return {++lastSerial_}; }
  bool isCurrent(platform::LoadTicket load) const { return load.serial == lastSerial_; }
  void endHold();
  void startRequest(const platform::HttpRequest& request);
  void statusPageEnded();
  void startWaitingRequest();

  platform::MainQueue& mainQueue_;
  std::shared_ptr<platform::WebView> view_;
  uint64_t lastSerial_ = 0;
  Shown shown_ = Shown::Nothing;
  std::optional<platform::HttpRequest> waiting_;
  std::shared_ptr<platform::WorkItem> heldStatusPage_;  // shows the held page when due
  bool cancelledByPolicy_ = false;
};

}  // namespace vonel::web
