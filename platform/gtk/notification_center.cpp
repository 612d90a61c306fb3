#include "platform/gtk/notification_center.h"

#include <gio/gio.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/sound_names.h"

namespace vonel::platform::gtk {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
constexpr const char* kBodyMarkupCapability = "body-markup";
constexpr gint32 kServerChoosesExpiry = -1;
constexpr gint kDefaultCallTimeout = -1;
// Buses may cap the replies one connection awaits (dbus-daemon's built-in limit is 128), so a
// long queue goes out through a window of calls, in order, instead of all at once.
constexpr size_t kMaxNotifyCallsInFlight = 32;

struct QueuedNotification {
  NotificationContent content;
  std::function<void(std::optional<std::string>)> completion;
};

// The error's message as the peer sent it, without GLib's remote-error prefix.
std::string errorText(GError* error) {
  g_dbus_error_strip_remote_error(error);
  return error->message ? error->message : "";
}

// D-Bus strings must be UTF-8; the logic hands over UTF-8, this keeps a stray byte from
// failing the whole call.
std::string validUtf8(const std::string& text) {
  if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return text;
  GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return fixed.get();
}

std::string escapeBodyMarkup(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  return escaped;
}

// The notification body has no subtitle of its own: the subtitle leads it on its own line.
std::string bodyText(const NotificationContent& content) {
  if (!content.subtitle || content.subtitle->empty()) return content.body;
  if (content.body.empty()) return *content.subtitle;
  return *content.subtitle + "\n" + content.body;
}

}  // namespace

struct DBusNotificationCenter::State {
  GObjectPtr<GDBusConnection> connection;
  bool connecting = false;
  // Work waiting for the bus; called with the connection, or with none and the error text.
  std::vector<std::function<void(GDBusConnection*, const std::string&)>> waitingForBus;
  guint signalSubscription = 0;
  std::function<void()> activationHandler;
  std::unordered_set<guint32> ownNotifications;
  bool serverParsesBodyMarkup = false;
  std::deque<QueuedNotification> queued;
  bool queueAwaitsBus = false;
  size_t inFlight = 0;
};

namespace {

using State = DBusNotificationCenter::State;
using StatePtr = std::shared_ptr<State>;

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
              GVariant* parameters, gpointer data) {
  const StatePtr state = static_cast<std::weak_ptr<State>*>(data)->lock();
  if (!state) return;
  const std::string name = signal;
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (state->ownNotifications.count(id) == 0 || std::string(action) != kDefaultAction) return;
    if (auto handler = state->activationHandler) handler();
  } else if (name == "NotificationClosed" &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    state->ownNotifications.erase(id);
  }
}

void deleteWeakState(gpointer data) {
  delete static_cast<std::weak_ptr<State>*>(data);
}

void subscribeToSignals(const StatePtr& state) {
  state->signalSubscription = g_dbus_connection_signal_subscribe(
      state->connection.get(), kBusName, kInterface, nullptr, kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onSignal, new std::weak_ptr<State>(state), deleteWeakState);
}

void onBusReady(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<StatePtr> box(static_cast<StatePtr*>(data));
  const StatePtr& state = *box;
  GError* rawError = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &rawError);
  const GErrorPtr error(rawError);
  state->connecting = false;
  std::string failure;
  if (connection) {
    state->connection = GObjectPtr<GDBusConnection>::adopt(connection);
    subscribeToSignals(state);
  } else {
    failure = errorText(error.get());
  }
  auto waiting = std::exchange(state->waitingForBus, {});
  for (auto& work : waiting) work(state->connection.get(), failure);
}

void whenConnected(const StatePtr& state,
                   std::function<void(GDBusConnection*, const std::string&)> work) {
  if (state->connection) {
    work(state->connection.get(), {});
    return;
  }
  state->waitingForBus.push_back(std::move(work));
  if (state->connecting) return;
  state->connecting = true;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, onBusReady, new StatePtr(state));
}

struct AuthorizationCall {
  StatePtr state;
  std::function<void(bool, std::optional<std::string>)> completion;
};

void onCapabilities(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<AuthorizationCall> call(static_cast<AuthorizationCall*>(data));
  GError* rawError = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &rawError);
  const GErrorPtr error(rawError);
  if (!reply) {
    call->completion(false, errorText(error.get()));
    return;
  }
  GVariantIter* capabilities = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  const gchar* capability = nullptr;
  while (g_variant_iter_next(capabilities, "&s", &capability))
    if (std::string(capability) == kBodyMarkupCapability)
      call->state->serverParsesBodyMarkup = true;
  g_variant_iter_free(capabilities);
  g_variant_unref(reply);
  call->completion(true, std::nullopt);
}

void pump(const StatePtr& state);

struct NotifyCall {
  StatePtr state;
  std::function<void(std::optional<std::string>)> completion;
};

void onNotified(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* rawError = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &rawError);
  const GErrorPtr error(rawError);
  --call->state->inFlight;
  std::optional<std::string> failure;
  if (reply) {
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    call->state->ownNotifications.insert(id);
  } else {
    failure = errorText(error.get());
  }
  pump(call->state);
  call->completion(std::move(failure));
}

GVariant* notifyParameters(const State& state, const NotificationContent& content) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The default action is what a click on the notification itself invokes.
  g_variant_builder_add(&actions, "s", kDefaultAction);
  g_variant_builder_add(&actions, "s", "");

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (content.defaultSound)
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kMessageSoundName));
  // Lets the desktop tie the notification to our installed desktop file (icon, click target).
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(VONEL_APPLICATION_ID));

  std::string body = validUtf8(bodyText(content));
  // The text is shown as given: a server that reads markup must not take "<" for a tag.
  if (state.serverParsesBodyMarkup) body = escapeBodyMarkup(body);
  const std::string summary = validUtf8(content.title);
  return g_variant_new("(susssasa{sv}i)", g_get_application_name(), 0u, VONEL_APPLICATION_ID,
                       summary.c_str(), body.c_str(), &actions, &hints, kServerChoosesExpiry);
}

void sendNotify(const StatePtr& state, QueuedNotification notification) {
  ++state->inFlight;
  g_dbus_connection_call(state->connection.get(), kBusName, kObjectPath, kInterface, "Notify",
                         notifyParameters(*state, notification.content), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kDefaultCallTimeout, nullptr, onNotified,
                         new NotifyCall{state, std::move(notification.completion)});
}

void failQueued(const StatePtr& state, const std::string& error) {
  auto queued = std::exchange(state->queued, {});
  for (auto& notification : queued) notification.completion(error);
}

// Sends queued notifications in order while the window of calls in flight has room.
void pump(const StatePtr& state) {
  if (state->queued.empty()) return;
  if (!state->connection) {
    if (state->queueAwaitsBus) return;
    state->queueAwaitsBus = true;
    whenConnected(state, [state](GDBusConnection* connection, const std::string& error) {
      state->queueAwaitsBus = false;
      if (connection)
        pump(state);
      else
        failQueued(state, error);
    });
    return;
  }
  while (state->inFlight < kMaxNotifyCallsInFlight && !state->queued.empty()) {
    QueuedNotification next = std::move(state->queued.front());
    state->queued.pop_front();
    sendNotify(state, std::move(next));
  }
}

}  // namespace

DBusNotificationCenter::DBusNotificationCenter() : state_(std::make_shared<State>()) {}

DBusNotificationCenter::~DBusNotificationCenter() {
  if (state_->connection && state_->signalSubscription != 0)
    g_dbus_connection_signal_unsubscribe(state_->connection.get(), state_->signalSubscription);
}

void DBusNotificationCenter::setActivationHandler(std::function<void()> handler) {
  state_->activationHandler = std::move(handler);
}

void DBusNotificationCenter::requestAuthorization(
    std::function<void(bool, std::optional<std::string>)> completion) {
  const StatePtr state = state_;
  // Asking for the capabilities answers whether a server is there (starting one the bus can
  // activate) and tells whether it reads markup in the body.
  whenConnected(state, [state, completion = std::move(completion)](GDBusConnection* connection,
                                                                   const std::string& error) {
    if (!connection) {
      completion(false, error);
      return;
    }
    g_dbus_connection_call(connection, kBusName, kObjectPath, kInterface, "GetCapabilities",
                           nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                           kDefaultCallTimeout, nullptr, onCapabilities,
                           new AuthorizationCall{state, completion});
  });
}

void DBusNotificationCenter::add(const std::string&, const NotificationContent& content,
                                 std::function<void(std::optional<std::string>)> completion) {
  // The server assigns its own ids; ours are not sent.
  state_->queued.push_back({content, std::move(completion)});
  pump(state_);
}

}  // namespace vonel::platform::gtk
