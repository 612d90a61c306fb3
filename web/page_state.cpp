#include "web/page_state.h"

namespace vonel::web {

void PageState::showStatus(const std::string& html) {
  if (!view_) return;
  endHold();
  waiting_.reset();
  shown_ = Shown::StatusLoading;
  view_->showHTML(html, nextTicket());
}

void PageState::showStatusUnlessLoadedWithin(const std::string& html, double holdSeconds) {
  if (!view_) return;
  endHold();
  waiting_.reset();
  shown_ = Shown::StatusHeld;
  std::weak_ptr<PageState> weakSelf = weak_from_this();
  heldStatusPage_ = mainQueue_.asyncAfter(holdSeconds, [weakSelf, html] {
    if (const auto self = weakSelf.lock()) self->showStatus(html);
  });
}

void PageState::endHold() {
  if (heldStatusPage_) heldStatusPage_->cancel();
  heldStatusPage_.reset();
}

void PageState::load(const platform::HttpRequest& request) {
  if (!view_) return;
  endHold();
  if (shown_ == Shown::StatusLoading || waiting_) {
    // Cut short, not waited for: the request starts once the view has reported the page's end.
    if (shown_ == Shown::StatusLoading && !waiting_) view_->stopLoading();
    waiting_ = request;  // the newest request wins, as it would over one under way
    return;
  }
  startRequest(request);
}

bool PageState::statusPageShowing() const {
  switch (shown_) {
    case Shown::StatusHeld:
    case Shown::StatusLoading:
    case Shown::Status:
    case Shown::EngineOverStatus:
      return true;
    case Shown::Nothing:
    case Shown::EngineLoading:
    case Shown::Engine:
      return false;
  }
  return false;
}

void PageState::startRequest(const platform::HttpRequest& request) {
  shown_ = statusPageShowing() ? Shown::EngineOverStatus : Shown::EngineLoading;
  view_->loadRequest(request, nextTicket());
}

void PageState::finished(platform::LoadTicket load) {
  cancelledByPolicy_ = false;
  if (!isCurrent(load)) return;
  switch (shown_) {
    case Shown::StatusLoading:
      statusPageEnded();
      break;
    case Shown::EngineOverStatus:
    case Shown::EngineLoading:
    case Shown::Engine:
      // Also the page's own navigations: they belong to the engine page they started from.
      shown_ = Shown::Engine;
      break;
    case Shown::Nothing:
    case Shown::StatusHeld:
    case Shown::Status:
      break;
  }
}

void PageState::failed(platform::LoadTicket load) {
  if (isCurrent(load) && shown_ == Shown::StatusLoading) statusPageEnded();
}

void PageState::webProcessEnded() {
  if (shown_ == Shown::StatusLoading) statusPageEnded();
}

void PageState::statusPageEnded() {
  shown_ = Shown::Status;
  if (!waiting_) return;
  // Not inside the status page's own load event: the view is still busy reporting it.
  std::weak_ptr<PageState> weakSelf = weak_from_this();
  mainQueue_.async([weakSelf] {
    if (const auto self = weakSelf.lock()) self->startWaitingRequest();
  });
}

void PageState::startWaitingRequest() {
  // A newer status page may have come meanwhile: the request waits for that one instead.
  if (!waiting_ || shown_ == Shown::StatusLoading) return;
  const platform::HttpRequest request = std::move(*waiting_);
  waiting_.reset();
  startRequest(request);
}

}  // namespace vonel::web
