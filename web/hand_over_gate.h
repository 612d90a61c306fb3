// Which hand-overs to the desktop (browser, mail program, a new window) the user asked for.
//
// A page may give an address to the desktop only on the user's click or key press, and one
// press allows one. The platform reports every press in the page; the web engine marks each
// navigation that a press (or script run by its handler) started. A navigation needs both: the
// mark alone could come from a press whose one hand-over is already used.
//
//   state   | entered by                          | on a claim
//   --------+-------------------------------------+------------------------------------------
//   idle    | start; a claim that was allowed     | marked: refused, the press is used up;
//           |                                     | unmarked: refused, no press
//   armed   | a press (userActed), in any state   | marked: allowed, back to idle;
//           |                                     | unmarked: refused, no press (stays armed)
//
// What is refused is counted per page and logged once for it, shortly after the first refusal,
// and the rest when the page is replaced, so a page that adds fifty frames writes one line.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace vonel::web {

enum class GateState { Idle, Armed };
enum class Claim { Allowed, NoGesture, GestureUsed };

class HandOverGate : public std::enable_shared_from_this<HandOverGate> {
 public:
  using Log = std::function<void(const std::string&)>;
  HandOverGate(platform::MainQueue& mainQueue, Log log)
      : mainQueue_(mainQueue), log_(std::move(log)) {}

  void userActed() { state_ = GateState::Armed; }
  // `marked`: the web engine says a press started the navigation. A refusal is counted for
  // `url`.
  Claim claim(bool marked, const std::string& url);
  // A new page replaced the old: what was refused on the old one is logged now.
  void pageReplaced();
  GateState state() const { return state_; }

 private:
  struct Refusals {
    size_t count = 0;
    size_t logged = 0;
    std::string first;
  };
  void refuse(Refusals& refusals, const std::string& url);
  void report();

  platform::MainQueue& mainQueue_;
  Log log_;
  GateState state_ = GateState::Idle;
  Refusals withoutPress_;
  Refusals pressUsed_;
  std::shared_ptr<platform::WorkItem> pendingReport_;
};

}  // namespace vonel::web
