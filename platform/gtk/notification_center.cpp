#include "platform/gtk/notification_center.h"

#include <gio/gio.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/gtk/app_icon.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/sound_names.h"

namespace vonel::platform::gtk {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
// Services that show actions as buttons and invoke nothing on a click get this way back.
constexpr const char* kOpenAction = "open";
constexpr const char* kOpenActionLabel = "打开 Vonel";
constexpr const char* kBodyMarkupCapability = "body-markup";
constexpr const char* kSoundCapability = "sound";
constexpr const char* kServiceLeftError = "The notification service left the session bus";
constexpr const char* kBusClosedError = "The session bus connection closed";
// A lost bus connection is tried again after 1 s, then after twice the time, up to 30 s.
constexpr guint kFirstReconnectSeconds = 1;
constexpr guint kLongestReconnectSeconds = 30;
constexpr gint32 kServerChoosesExpiry = -1;
// A service that takes longer than this is treated as hung (the bus's own default is 25 s).
constexpr gint kCallTimeoutMs = 3000;
constexpr const char* kCapacityErrorSuffix = "MaxNotificationsExceeded";
// Buses may cap the replies one connection awaits (dbus-daemon's built-in limit is 128), so a
// long queue goes out through a window of calls, in order, instead of all at once.
constexpr size_t kMaxNotifyCallsInFlight = 32;

using Completion = std::function<void(std::optional<PostingError>)>;

struct QueuedNotification {
  NotificationContent content;
  Completion completion;
};

// The error's message as the peer sent it, without GLib's remote-error prefix.
std::string errorText(GError* error) {
  g_dbus_error_strip_remote_error(error);
  return error->message ? error->message : "";
}

// A refusal names the service's own error too ("...MaxNotificationsExceeded").
std::string refusalText(GError* error) {
  GCharPtr name(g_dbus_error_get_remote_error(error));
  std::string text = errorText(error);
  if (name) text += std::string(" (") + name.get() + ")";
  return text;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What went wrong with a Notify call. A refusal while notifications of ours are still open is
// taken as a service at its limit, since most say so only in words.
PostingError postingError(GError* error, bool oursOpen) {
  GCharPtr remote(g_dbus_error_get_remote_error(error));
  const std::string name = remote ? remote.get() : "";
  PostingError result{PostingFailure::Refused, refusalText(error)};
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    result.failure = PostingFailure::TimedOut;
  else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
           name == "org.freedesktop.DBus.Error.NoReply" ||
           name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           name == "org.freedesktop.DBus.Error.Disconnected")
    result.failure = PostingFailure::NoAnswer;
  else if (endsWith(name, kCapacityErrorSuffix) || oursOpen)
    result.failure = PostingFailure::AtCapacity;
  return result;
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
  explicit State(Sound& sound) : sound(sound) {}

  Sound& sound;
  // A connection of its own: when the bus drops it (for an oversized message, say) the
  // application's shared connection is untouched, and a new one can be made.
  GObjectPtr<GDBusConnection> connection;
  bool connecting = false;
  // Work waiting for the bus; called with the connection, or with none and the error text.
  std::vector<std::function<void(GDBusConnection*, const std::string&)>> waitingForBus;
  guint signalSubscription = 0;
  guint nameWatch = 0;
  gulong closedHandler = 0;
  SourceHandle reconnect;
  guint reconnectSeconds = kFirstReconnectSeconds;

  std::function<void(const UserActivation&)> activationHandler;
  std::function<void()> onOursClosed;
  std::function<void(bool, std::optional<std::string>)> answerHandler;
  std::optional<bool> lastAnswer;
  // Moves on whenever the service may have changed, so a late answer of an old one is dropped.
  guint64 serviceGeneration = 0;

  std::unordered_set<guint32> ownNotifications;
  std::unordered_map<guint32, std::string> activationTokens;
  bool serverParsesBodyMarkup = false;
  bool serverPlaysSound = false;

  std::deque<QueuedNotification> queued;
  bool queueAwaitsBus = false;
  size_t inFlight = 0;
};

namespace {

using State = DBusNotificationCenter::State;
using StatePtr = std::shared_ptr<State>;
using WeakState = std::weak_ptr<State>;

void deleteWeakState(gpointer data) {
  delete static_cast<WeakState*>(data);
}

void deleteWeakStateClosure(gpointer data, GClosure*) {
  deleteWeakState(data);
}

StatePtr lockState(gpointer data) {
  return static_cast<WeakState*>(data)->lock();
}

// Reports an answer only when it differs from the last one.
void answer(State& state, bool granted, const std::optional<std::string>& error) {
  if (state.lastAnswer == granted) return;
  state.lastAnswer = granted;
  if (state.answerHandler) state.answerHandler(granted, error);
}

// Notification ids are the service's own: a new service may hand out the same numbers.
void forgetService(State& state) {
  ++state.serviceGeneration;
  state.ownNotifications.clear();
  state.activationTokens.clear();
}

void activate(State& state, guint32 id) {
  std::string token;
  if (auto found = state.activationTokens.find(id); found != state.activationTokens.end())
    token = std::move(found->second);
  state.activationTokens.erase(id);
  if (auto handler = state.activationHandler) handler(UserActivation{0, std::move(token)});
}

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
              GVariant* parameters, gpointer data) {
  const StatePtr state = lockState(data);
  if (!state) return;
  const std::string name = signal;
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    const std::string key = action;
    if (state->ownNotifications.count(id) == 0) return;
    if (key == kDefaultAction || key == kOpenAction) activate(*state, id);
  } else if (name == "ActivationToken" &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    // Sent just before ActionInvoked: the desktop's permission to take the focus for it.
    guint32 id = 0;
    const gchar* token = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &token);
    if (state->ownNotifications.count(id) != 0) state->activationTokens[id] = token;
  } else if (name == "NotificationClosed" &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    const bool ours = state->ownNotifications.erase(id) != 0;
    state->activationTokens.erase(id);
    if (ours && state->onOursClosed) state->onOursClosed();
  }
}

void dropConnection(State& state) {
  if (!state.connection) return;
  GDBusConnection* connection = state.connection.get();
  if (state.signalSubscription != 0)
    g_dbus_connection_signal_unsubscribe(connection, std::exchange(state.signalSubscription, 0));
  if (state.nameWatch != 0) g_bus_unwatch_name(std::exchange(state.nameWatch, 0));
  if (state.closedHandler != 0)
    g_signal_handler_disconnect(connection, std::exchange(state.closedHandler, 0));
  state.connection.reset();
}

void whenConnected(const StatePtr& state,
                   std::function<void(GDBusConnection*, const std::string&)> work);
void queryCapabilities(const StatePtr& state);

gboolean reconnectNow(gpointer data) {
  const StatePtr state = lockState(data);
  if (!state) return G_SOURCE_REMOVE;
  state->reconnect.forget();
  whenConnected(state, [state](GDBusConnection* connection, const std::string&) {
    if (connection) {
      queryCapabilities(state);
      return;
    }
    const guint seconds = state->reconnectSeconds;
    state->reconnectSeconds = std::min(seconds * 2, kLongestReconnectSeconds);
    state->reconnect = SourceHandle(g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, seconds, reconnectNow, new WeakState(state), deleteWeakState));
  });
  return G_SOURCE_REMOVE;
}

void scheduleReconnect(const StatePtr& state) {
  state->reconnect =
      SourceHandle(g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, state->reconnectSeconds,
                                              reconnectNow, new WeakState(state), deleteWeakState));
}

// Alerts go to the banner until the bus and a service are back; calls in flight fail on their
// own and go there too.
void onClosed(GDBusConnection* connection, gboolean, GError* error, gpointer data) {
  const StatePtr state = lockState(data);
  if (!state || state->connection.get() != connection) return;
  dropConnection(*state);
  forgetService(*state);
  std::string text = kBusClosedError;
  if (error && error->message) text += std::string(": ") + error->message;
  answer(*state, false, text);
  scheduleReconnect(state);
}

void onNameAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  if (const StatePtr state = lockState(data)) queryCapabilities(state);
}

void onNameVanished(GDBusConnection* connection, const gchar*, gpointer data) {
  const StatePtr state = lockState(data);
  // A closed connection reports every name as gone; onClosed speaks for that.
  if (!state || !state->connection || g_dbus_connection_is_closed(connection)) return;
  forgetService(*state);
  answer(*state, false, std::string(kServiceLeftError));
}

void watchService(const StatePtr& state) {
  if (state->nameWatch != 0 || !state->connection) return;
  state->nameWatch = g_bus_watch_name_on_connection(
      state->connection.get(), kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, onNameAppeared,
      onNameVanished, new WeakState(state), deleteWeakState);
}

void subscribeToSignals(const StatePtr& state) {
  state->signalSubscription = g_dbus_connection_signal_subscribe(
      state->connection.get(), kBusName, kInterface, nullptr, kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onSignal, new WeakState(state), deleteWeakState);
  state->closedHandler =
      g_signal_connect_data(state->connection.get(), "closed", G_CALLBACK(onClosed),
                            new WeakState(state), deleteWeakStateClosure, GConnectFlags(0));
}

// Finding the bus may start a helper and wait for it, so it happens off the main thread.
void connectInThread(GTask* task, gpointer, gpointer, GCancellable* cancellable) {
  GError* error = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error));
  GDBusConnection* connection = nullptr;
  if (address)
    connection = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
  if (connection)
    g_task_return_pointer(task, connection, g_object_unref);
  else
    g_task_return_error(task, error);
}

void onBusReady(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<StatePtr> box(static_cast<StatePtr*>(data));
  const StatePtr& state = *box;
  GError* rawError = nullptr;
  auto* connection =
      static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), &rawError));
  const GErrorPtr error(rawError);
  state->connecting = false;
  std::string failure;
  if (connection) {
    state->connection = GObjectPtr<GDBusConnection>::adopt(connection);
    state->reconnectSeconds = kFirstReconnectSeconds;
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
  auto task =
      GObjectPtr<GTask>::adopt(g_task_new(nullptr, nullptr, onBusReady, new StatePtr(state)));
  g_task_run_in_thread(task.get(), connectInThread);
}

struct CapabilitiesCall {
  StatePtr state;
  guint64 generation;
};

void onCapabilities(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<CapabilitiesCall> call(static_cast<CapabilitiesCall*>(data));
  State& state = *call->state;
  GError* rawError = nullptr;
  const GVariantPtr reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &rawError));
  const GErrorPtr error(rawError);
  // A late answer of an old service, or the closing of the connection, for which onClosed speaks.
  const bool connectionClosed = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED);
  if (call->generation != state.serviceGeneration || connectionClosed) return;
  if (!reply) {
    answer(state, false, errorText(error.get()));
  } else {
    GVariantIter* rawCapabilities = nullptr;
    g_variant_get(reply.get(), "(as)", &rawCapabilities);
    const GVariantIterPtr capabilities(rawCapabilities);
    state.serverParsesBodyMarkup = false;
    state.serverPlaysSound = false;
    const gchar* capability = nullptr;
    while (g_variant_iter_next(capabilities.get(), "&s", &capability)) {
      const std::string name = capability;
      if (name == kBodyMarkupCapability) state.serverParsesBodyMarkup = true;
      if (name == kSoundCapability) state.serverPlaysSound = true;
    }
    answer(state, true, std::nullopt);
  }
  // From the first answer on, a service that appears or leaves changes the answer.
  watchService(call->state);
}

// Answers whether a service is there (starting one the bus can activate), whether it reads
// markup in the body and whether it plays sounds.
void queryCapabilities(const StatePtr& state) {
  if (!state->connection) return;
  g_dbus_connection_call(state->connection.get(), kBusName, kObjectPath, kInterface,
                         "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr, onCapabilities,
                         new CapabilitiesCall{state, ++state->serviceGeneration});
}

void pump(const StatePtr& state);

struct NotifyCall {
  StatePtr state;
  bool withSound;
  Completion completion;
};

void onNotified(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  State& state = *call->state;
  GError* rawError = nullptr;
  const GVariantPtr reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &rawError));
  const GErrorPtr error(rawError);
  --state.inFlight;
  std::optional<PostingError> failure;
  if (reply) {
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    state.ownNotifications.insert(id);
    // Shown, and silent unless Vonel plays the sound itself; a refused one becomes a banner,
    // which has its own, so no alert sounds twice.
    if (call->withSound && !state.serverPlaysSound) state.sound.play(kMessageSoundName);
  } else {
    failure = postingError(error.get(), !state.ownNotifications.empty());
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
  g_variant_builder_add(&actions, "s", kOpenAction);
  g_variant_builder_add(&actions, "s", kOpenActionLabel);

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
  return g_variant_new("(susssasa{sv}i)", g_get_application_name(), 0u, notificationIcon().c_str(),
                       summary.c_str(), body.c_str(), &actions, &hints, kServerChoosesExpiry);
}

void sendNotify(const StatePtr& state, QueuedNotification notification) {
  ++state->inFlight;
  const bool withSound = notification.content.defaultSound;
  g_dbus_connection_call(state->connection.get(), kBusName, kObjectPath, kInterface, "Notify",
                         notifyParameters(*state, notification.content), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, onNotified,
                         new NotifyCall{state, withSound, std::move(notification.completion)});
}

void failQueued(const StatePtr& state, const std::string& error) {
  auto queued = std::exchange(state->queued, {});
  for (auto& notification : queued)
    notification.completion(PostingError{PostingFailure::NoAnswer, error});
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

DBusNotificationCenter::DBusNotificationCenter(Sound& sound)
    : state_(std::make_shared<State>(sound)) {}

DBusNotificationCenter::~DBusNotificationCenter() {
  state_->reconnect.remove();
  dropConnection(*state_);
}

void DBusNotificationCenter::setActivationHandler(
    std::function<void(const UserActivation&)> handler) {
  state_->activationHandler = std::move(handler);
}

void DBusNotificationCenter::setClosedHandler(std::function<void()> handler) {
  state_->onOursClosed = std::move(handler);
}

void DBusNotificationCenter::watchAvailability(
    std::function<void(bool, std::optional<std::string>)> completion) {
  const StatePtr state = state_;
  state->answerHandler = std::move(completion);
  whenConnected(state, [state](GDBusConnection* connection, const std::string& error) {
    if (connection)
      queryCapabilities(state);
    else
      answer(*state, false, error);
  });
}

void DBusNotificationCenter::add(const std::string&, const NotificationContent& content,
                                 Completion completion) {
  // The server assigns its own ids; ours are not sent.
  state_->queued.push_back({content, std::move(completion)});
  pump(state_);
}

}  // namespace vonel::platform::gtk
