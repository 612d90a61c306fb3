#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/posix/confinement.h"
#include "web/confinement.h"

namespace vonel {
namespace {

using platform::ContentConfinement;

ContentConfinement requested(bool ownMounts, bool seccomp, bool seesHome) {
  return {true, "", 4242, ownMounts, seccomp, seesHome};
}

// The log says "on" only for what /proc showed: another mount namespace or a seccomp filter,
// and no view of home. Everything else says OFF and why.
TEST(ConfinementLog, SaysOnOnlyForAConfinedProcessAndOtherwiseWhy) {
  struct Case {
    const char* name;
    ContentConfinement found;
    std::string line;
  };
  const std::string off = "web content sandbox: OFF, pages run with your rights: ";
  const Case cases[] = {
      {"sandboxed", requested(true, true, false),
       "web content sandbox: on, WebKitWebProcess pid=4242: own mount namespace, seccomp filter, "
       "home directory not visible"},
      {"filter only", requested(false, true, false),
       "web content sandbox: on, WebKitWebProcess pid=4242: Vonel's mount namespace, seccomp "
       "filter, home directory not visible"},
      {"asked, not given", requested(false, false, true),
       off + "WebKitWebProcess pid=4242: Vonel's mount namespace, no seccomp filter, sees the "
             "home directory (bubblewrap could not set up its namespaces here: no unprivileged "
             "user namespaces, or a container)"},
      {"namespaces but home visible", requested(true, true, true),
       off + "WebKitWebProcess pid=4242: own mount namespace, seccomp filter, sees the home "
             "directory"},
      {"not asked",
       {false, "/usr/bin/bwrap is not installed", 7, false, false, true},
       off + "/usr/bin/bwrap is not installed"},
      {"no process",
       {true, "", std::nullopt, false, false, true},
       off + "no web content process found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(confinementLogLine(c.found), c.line);
  }
}

TEST(ProcessConfinement, ReadsTheSeccompModeOfAStatusText) {
  EXPECT_EQ(platform::seccompMode("Name:\tWebKitWebProces\nNoNewPrivs:\t1\nSeccomp:\t2\n"
                                  "Seccomp_filters:\t1\n"),
            2);
  EXPECT_EQ(platform::seccompMode("Seccomp:\t0"), 0);
  EXPECT_EQ(platform::seccompMode("Seccomp_filters:\t1\n"), -1);
  EXPECT_EQ(platform::seccompMode(""), -1);
}

// This test process, looked at as if it were the page's: same mount namespace, no filter, and
// its home is the observer's own.
TEST(ProcessConfinement, AnUnconfinedProcessIsSeenAsSuch) {
  const auto seen = platform::inspectConfinement(::getpid(), "/");
  EXPECT_EQ(seen, (platform::ProcessConfinement{false, false, true}));
}

}  // namespace
}  // namespace vonel
