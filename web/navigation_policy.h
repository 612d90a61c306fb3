// Which addresses the window may show: only the local engine's pages stay in the web view.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace vonel {

struct NavigationDecision {
  platform::NavigationPolicy policy = platform::NavigationPolicy::Allow;
  bool openInDefaultApplication = false;  // hand the address over before the decision
  bool operator==(const NavigationDecision&) const = default;
};

// The rules in their order: no address or no scheme loads; mail addresses go to the mail
// program; web addresses load only on the loopback hosts (compared exactly, port ignored) and
// otherwise go to the browser; about, data, blob and javascript load; every other scheme (file,
// apt, ssh, ...) is cancelled without being handed over.
NavigationDecision decideNavigation(const std::optional<std::string>& url);

// Whether an address may go to the desktop's default application: http, https and mailto only.
bool mayHandOver(const std::string& url);

// A mail address with only the fields a mail program may take from a page: to, cc, bcc,
// subject and body (names compared without case and after percent-decoding). Others, such as
// attach, are dropped. Other addresses are returned unchanged.
std::string withMailFieldsOnly(const std::string& url);

}  // namespace vonel
