// The notification centre's bus client on a private message bus of the test's own, with a small
// notification service in the same process: what the logic hears as the service and the bus come
// and go.
#include "platform/gtk/notification_center.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "tests/gtk/main_loop.h"

namespace vonel::platform::gtk {
namespace {

// How long a test waits for the main loop to bring what it expects.
constexpr guint kLoopSeconds = 20;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <method name="Notify">
      <arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/>
      <arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg type="u"/></method>
  </interface>
</node>)";

// A session bus with no services to start: the desktop's own notification servers stay out.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A dbus-daemon of the test's own at a fixed socket, so a new one can take the old one's place.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir) : socket_(dir + "/bus"), config_(dir + "/bus.conf") {
    g_file_set_contents(config_.c_str(), kBusConfig, -1, nullptr);
  }
  ~PrivateBus() {
    stop();
    unlink(config_.c_str());
  }

  std::string address() const { return "unix:path=" + socket_; }

  // Returns once the daemon listens: it prints its address only then.
  void start() {
    unlink(socket_.c_str());
    const std::string configArgument = "--config-file=" + config_;
    const std::string addressArgument = "--address=" + address();
    const gchar* argv[] = {"dbus-daemon",     configArgument.c_str(),  "--nofork",
                           "--print-address", addressArgument.c_str(), nullptr};
    gint out = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                         G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid_, nullptr,
                                         &out, nullptr, &error))
        << (error ? error->message : "");
    char line[512];
    const ssize_t read = ::read(out, line, sizeof line);
    close(out);
    ASSERT_GT(read, 0) << "dbus-daemon printed no address";
  }

  // At once, as a crash would: a daemon that shuts down in order may first tell the client
  // that the service's name went, which would hide the closing from the answers.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
    pid_ = 0;
    unlink(socket_.c_str());
  }

 private:
  std::string socket_;
  std::string config_;
  GPid pid_ = 0;
};

// org.freedesktop.Notifications on a connection of its own: owns the name while `present`.
class TestService {
 public:
  explicit TestService(const std::string& address) {
    GError* error = nullptr;
    connection_ = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!connection_) ADD_FAILURE() << error->message;
    if (error) g_error_free(error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&TestService::onCall, nullptr, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(connection_.get(), "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
  }
  ~TestService() {
    leave();
    if (connection_ && registration_ != 0)
      g_dbus_connection_unregister_object(connection_.get(), registration_);
  }

  void arrive() {
    owner_ = g_bus_own_name_on_connection(connection_.get(), "org.freedesktop.Notifications",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                          nullptr);
  }
  void leave() {
    if (owner_ != 0) g_bus_unown_name(std::exchange(owner_, 0));
  }
  int notified = 0;

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto& self = *static_cast<TestService*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      const gchar* capabilities[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "test", "t", "1", "1.2"));
    } else if (name == "Notify") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self.notified));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GObjectPtr<GDBusConnection> connection_;
  guint registration_ = 0;
  guint owner_ = 0;
};

class NoSound : public Sound {
 public:
  bool play(const std::string&) override { return true; }
};

struct Answer {
  bool available;
  std::string error;
};

class BusClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = g_dir_make_tmp("vonel-bus-XXXXXX", nullptr);
    bus = std::make_unique<PrivateBus>(dir_);
    bus->start();
    g_setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), TRUE);
    // Notify sends it; GLib allows setting it once per process.
    static const bool named = (g_set_application_name("vonel-test"), true);
    (void)named;
  }
  void TearDown() override {
    center.reset();
    bus.reset();
    g_rmdir(dir_);
    g_free(dir_);
  }

  void watch() {
    center = std::make_unique<DBusNotificationCenter>(sound_);
    center->watchAvailability([this](bool available, std::optional<std::string> error) {
      answers.push_back({available, error.value_or("")});
    });
  }
  // Waits for the next answer; fails the test when none comes.
  Answer nextAnswer() {
    const size_t wanted = seen_ + 1;
    if (!iterateUntil([&] { return answers.size() >= wanted; }, kLoopSeconds)) {
      ADD_FAILURE() << "no answer number " << wanted;
      return {false, "(none)"};
    }
    return answers[seen_++];
  }
  std::optional<PostingAnswer> post() {
    std::optional<PostingAnswer> answer;
    center->add(NotificationContent{"t", std::nullopt, "b", false},
                [&](PostingAnswer a) { answer = std::move(a); });
    if (!iterateUntil([&] { return answer.has_value(); }, kLoopSeconds))
      ADD_FAILURE() << "no posting answer";
    return answer;
  }

  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<DBusNotificationCenter> center;
  std::vector<Answer> answers;

 private:
  gchar* dir_ = nullptr;
  NoSound sound_;
  size_t seen_ = 0;
};

TEST_F(BusClientTest, AnswersFollowTheServiceAndTheBusAndALostBusIsMadeAnew) {
  auto service = std::make_unique<TestService>(bus->address());
  watch();
  Answer a = nextAnswer();
  EXPECT_FALSE(a.available) << "no service yet";
  EXPECT_NE(a.error, "");

  service->arrive();  // a service that starts late is used from then on
  EXPECT_TRUE(nextAnswer().available);
  const auto taken = post();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->error);
  EXPECT_EQ(service->notified, 1);

  service->leave();
  a = nextAnswer();
  EXPECT_FALSE(a.available);
  EXPECT_EQ(a.error, "The notification service left the session bus");
  service->arrive();
  EXPECT_TRUE(nextAnswer().available);

  // The bus goes: one answer for it, and none for the service's name that went with it.
  bus->stop();
  a = nextAnswer();
  service.reset();
  EXPECT_FALSE(a.available);
  EXPECT_EQ(a.error.rfind("The session bus connection closed", 0), 0u) << a.error;

  // A new bus at the same address, with a service on it: the client connects again by itself.
  bus->start();
  service = std::make_unique<TestService>(bus->address());
  service->arrive();
  EXPECT_TRUE(nextAnswer().available);
  const auto takenAgain = post();
  ASSERT_TRUE(takenAgain);
  EXPECT_FALSE(takenAgain->error);
  EXPECT_EQ(service->notified, 1);
  EXPECT_EQ(answers.size(), 6u) << "only changes of the answer reach the logic";
}

TEST_F(BusClientTest, APostingWithNoBusFailsAsNoAnswer) {
  bus->stop();
  watch();
  EXPECT_FALSE(nextAnswer().available);
  const auto failed = post();
  ASSERT_TRUE(failed && failed->error);
  EXPECT_EQ(failed->error->failure, PostingFailure::NoAnswer);
}

}  // namespace
}  // namespace vonel::platform::gtk
