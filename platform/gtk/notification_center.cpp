#include "platform/gtk/notification_center.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/gtk/app_icon.h"
#include "platform/gtk/c_callback.h"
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
constexpr double kFirstReconnectSeconds = 1;
constexpr double kLongestReconnectSeconds = 30;
constexpr gint32 kServerChoosesExpiry = -1;
// A service that takes longer than this is treated as hung (the bus's own default is 25 s).
constexpr gint kCallTimeoutMs = 3000;
constexpr const char* kCapacityErrorSuffix = "MaxNotificationsExceeded";
// GNOME Shell before 44 invokes a "default" action without an activation token, so the window
// could not take the focus; without one, a click makes the shell activate the application itself.
constexpr const char* kShellWithoutTokens = "gnome-shell";
constexpr int kFirstShellWithTokens = 44;

using Completion = std::function<void(PostingAnswer)>;
using AvailabilityHandler = std::function<void(bool, std::optional<std::string>)>;
// Work waiting for the bus: called with the connection, or with none and the error text.
using BusWork = std::function<void(GDBusConnection*, const std::string&)>;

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

// Whether a click on a notification of this server is better left to the server itself.
bool serverActivatesApplication(const std::string& name, const std::string& version) {
  return name == kShellWithoutTokens && std::atoi(version.c_str()) < kFirstShellWithTokens;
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

// The connection to the notification service, and what the logic hears of it.
//
// Availability answers follow the state of the bus and of the service on it:
//
//   state       | reached by                                    | leaves for
//   ------------+-----------------------------------------------+---------------------------------
//   no bus      | the start; the connection closed (answers     | connecting: on watchAvailability,
//               | false, "bus closed") or could not be made     | a posting, or the reconnect timer
//               | (answers false with the error)                | (armed when the connection closed
//               |                                               | or a reconnect failed: 1 s,
//               |                                               | doubling up to 30 s)
//   connecting  | a thread opens a connection of our own; work  | connected, or no bus on failure
//               | waits in waitingForBus_                       | (waiting postings fail NoAnswer)
//   connected   | the connection is made; postings go at once   | asking; no bus: it closed
//   asking      | connected and availability asked, or the      | present or absent, by the answer
//               | service's name appeared (GetCapabilities,     | of those calls; no bus: the
//               | then GetServerInformation)                    | connection closed
//   present     | both answered (answers true)                  | absent: its name vanished;
//               |                                               | asking: the name appeared anew;
//               |                                               | no bus: the connection closed
//   absent      | GetCapabilities failed or the name vanished   | asking: the name appeared;
//               | (answers false with the error)                | no bus: the connection closed
//
// The state is state_ alone; connection_ is the resource it speaks of (held from connected on).
// lastAnswer_ is not state but what the logic was last told, which the states alone cannot say
// (asking follows present as well as absent).
//
// Losing the service or the bus forgets the service's notification ids (a new one hands out the
// same numbers) and moves serviceGeneration_ on, so a late answer of the old service is dropped.
// Only a change of the answer reaches the logic. The name is watched from the first answer on.
//
// Lifetime: every callback GLib calls gets a CallContext holding this object weakly; after the
// object is gone a late callback finds nothing and does nothing. The destructor drops the
// connection and its subscriptions, and the reconnect timer goes with its SourceHandle.
class DBusNotificationCenter::BusClient : public std::enable_shared_from_this<BusClient> {
 public:
  explicit BusClient(Sound& sound) : sound_(sound) {}
  ~BusClient() { dropConnection(); }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  void setActivationHandler(std::function<void(const UserActivation&)> handler) {
    activationHandler_ = std::move(handler);
  }
  void setClosedHandler(std::function<void()> handler) { closedHandler_ = std::move(handler); }

  void watchAvailability(AvailabilityHandler handler) {
    availabilityHandler_ = std::move(handler);
    whenConnected([this](GDBusConnection* connection, const std::string& error) {
      if (connection)
        queryCapabilities();
      else
        answer(false, error);
    });
  }

  // Sent at once: one connection keeps its calls in order. The caller bounds how many await an
  // answer (buses cap the replies one connection awaits; dbus-daemon's built-in limit is 128).
  void post(const NotificationContent& content, Completion completion) {
    whenConnected([this, content, completion = std::move(completion)](
                      GDBusConnection* connection, const std::string& error) mutable {
      if (connection)
        sendNotify(content, std::move(completion));
      else
        completion(PostingError{PostingFailure::NoAnswer, error});
    });
  }

  std::size_t closeOldest(std::size_t count, double minimumAgeSeconds) {
    return closeOldTaken(count, minimumAgeSeconds);
  }

 private:
  enum class State { NoBus, Connecting, Connected, Asking, Present, Absent };

  struct CallContext;
  // Handles the answer to a call to the service: the reply, or the error.
  using ReplyHandler = void (BusClient::*)(const CallContext& call, GVariant* reply, GError* error);

  struct CallContext {
    std::weak_ptr<BusClient> client;
    ReplyHandler onReply = nullptr;  // a call to the service: what handles its answer
    guint64 serviceGeneration = 0;   // a GetCapabilities call: the service it asked
    bool withSound = false;          // a Notify call: whether the alert has a sound
    Completion completion;           // a Notify call: the poster's completion
  };

  // What each callback gets (boxed or handed over, see c_callback.h).
  CallContext callContext() {
    CallContext call;
    call.client = weak_from_this();
    return call;
  }

  // --- the bus connection ---------------------------------------------------------------------

  // From connected on, connection_ holds the connection.
  bool connected() const { return state_ != State::NoBus && state_ != State::Connecting; }

  void whenConnected(BusWork work) {
    if (connected()) {
      work(connection_.get(), {});
      return;
    }
    waitingForBus_.push_back(std::move(work));
    if (state_ == State::Connecting) return;
    state_ = State::Connecting;
    using Ready = CCallback<&BusClient::onBusReady>;
    auto task = GObjectPtr<GTask>::adopt(
        g_task_new(nullptr, nullptr, Ready::call,
                   Ready::handOver(std::make_unique<CallContext>(callContext()))));
    g_task_run_in_thread(task.get(), &BusClient::connectInThread);
  }

  // Finding the bus may start a helper and wait for it, so it happens off the main thread. A
  // connection of its own: when the bus drops it (for an oversized message, say) the
  // application's shared connection is untouched, and a new one can be made.
  static void connectInThread(GTask* task, gpointer, gpointer, GCancellable* cancellable) {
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

  static void onBusReady(std::unique_ptr<CallContext> call, GObject*, GAsyncResult* result) {
    GError* rawError = nullptr;
    auto connection = GObjectPtr<GDBusConnection>::adopt(
        static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), &rawError)));
    const GErrorPtr error(rawError);
    const auto self = call->client.lock();
    if (!self) return;
    const std::string failure = connection ? "" : errorText(error.get());
    self->busReady(std::move(connection), failure);
  }

  void busReady(GObjectPtr<GDBusConnection> connection, const std::string& failure) {
    state_ = connection ? State::Connected : State::NoBus;
    if (connection) {
      connection_ = std::move(connection);
      reconnectBackoff_.reset();
      subscribe();
    }
    auto waiting = std::exchange(waitingForBus_, {});
    for (auto& work : waiting) work(connection_.get(), failure);
  }

  void subscribe() {
    using Signal = CCallback<&BusClient::onSignal>;
    signalSubscription_ = g_dbus_connection_signal_subscribe(
        connection_.get(), kBusName, kInterface, nullptr, kObjectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, Signal::call, Signal::box(callContext()), Signal::destroy);
    closedSignal_ = connectBoxed<&BusClient::onClosed>(connection_.get(), "closed", callContext());
  }

  void dropConnection() {
    if (!connection_) return;
    GDBusConnection* connection = connection_.get();
    if (signalSubscription_ != 0)
      g_dbus_connection_signal_unsubscribe(connection, std::exchange(signalSubscription_, 0));
    if (nameWatch_ != 0) g_bus_unwatch_name(std::exchange(nameWatch_, 0));
    if (closedSignal_ != 0)
      g_signal_handler_disconnect(connection, std::exchange(closedSignal_, 0));
    connection_.reset();
  }

  // Alerts go to the banner until the bus and a service are back; calls in flight fail on their
  // own and go there too.
  static void onClosed(CallContext& call, GDBusConnection* connection, gboolean, GError* error) {
    const auto self = call.client.lock();
    if (!self || self->connection_.get() != connection) return;
    self->dropConnection();
    self->state_ = State::NoBus;
    self->forgetService();
    std::string text = kBusClosedError;
    if (error && error->message) text += std::string(": ") + error->message;
    self->answer(false, text);
    self->scheduleReconnect();
  }

  // Each failed attempt doubles the wait for the next, up to the longest.
  void scheduleReconnect() {
    const auto seconds = static_cast<guint>(reconnectBackoff_.next());
    reconnect_ = SourceHandle(addSource(SourceTime::afterSeconds(seconds),
                                        [call = callContext()] { onReconnectTimer(call); }));
  }

  static void onReconnectTimer(const CallContext& call) {
    const auto self = call.client.lock();
    if (!self) return;
    self->reconnect_.forget();
    self->whenConnected([self = self.get()](GDBusConnection* connection, const std::string&) {
      if (connection)
        self->queryCapabilities();
      else
        self->scheduleReconnect();
    });
  }

  // Calls a method of the service; `onReply` gets the answer unless this object is gone by then.
  void callService(const char* method, GVariant* parameters, const GVariantType* replyType,
                   std::unique_ptr<CallContext> call, ReplyHandler onReply) {
    using Reply = CCallback<&BusClient::onServiceReply>;
    call->onReply = onReply;
    g_dbus_connection_call(connection_.get(), kBusName, kObjectPath, kInterface, method, parameters,
                           replyType, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, Reply::call,
                           Reply::handOver(std::move(call)));
  }

  static void onServiceReply(std::unique_ptr<CallContext> call, GObject* source,
                             GAsyncResult* result) {
    GError* rawError = nullptr;
    const GVariantPtr reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &rawError));
    const GErrorPtr error(rawError);
    if (const auto self = call->client.lock())
      (self.get()->*call->onReply)(*call, reply.get(), error.get());
  }

  // --- the service ----------------------------------------------------------------------------

  // Answers whether a service is there (starting one the bus can activate), whether it reads
  // markup in the body and whether it plays sounds.
  void queryCapabilities() {
    if (!connected()) return;
    state_ = State::Asking;
    auto call = std::make_unique<CallContext>(callContext());
    call->serviceGeneration = ++serviceGeneration_;
    callService("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), std::move(call),
                &BusClient::capabilitiesAnswered);
  }

  void capabilitiesAnswered(const CallContext& call, GVariant* reply, GError* error) {
    // A late answer of an old service, or the closing of the connection, which onClosed reports.
    const bool connectionClosed = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
    if (call.serviceGeneration != serviceGeneration_ || connectionClosed) return;
    if (reply) {
      readCapabilities(reply);
    } else {
      state_ = State::Absent;
      answer(false, errorText(error));
    }
    watchService();
  }

  void readCapabilities(GVariant* reply) {
    GVariantIter* rawCapabilities = nullptr;
    g_variant_get(reply, "(as)", &rawCapabilities);
    const GVariantIterPtr capabilities(rawCapabilities);
    serverParsesBodyMarkup_ = false;
    serverPlaysSound_ = false;
    const gchar* capability = nullptr;
    while (g_variant_iter_next(capabilities.get(), "&s", &capability)) {
      const std::string name = capability;
      if (name == kBodyMarkupCapability) serverParsesBodyMarkup_ = true;
      if (name == kSoundCapability) serverPlaysSound_ = true;
    }
    auto call = std::make_unique<CallContext>(callContext());
    call->serviceGeneration = serviceGeneration_;
    callService("GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), std::move(call),
                &BusClient::serverInformationAnswered);
  }

  // The service is there either way; what it is only decides how a click comes back.
  void serverInformationAnswered(const CallContext& call, GVariant* reply, GError* error) {
    const bool connectionClosed = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
    if (call.serviceGeneration != serviceGeneration_ || connectionClosed) return;
    serverActivatesApplication_ = false;
    if (reply) {
      const gchar* name = nullptr;
      const gchar* version = nullptr;
      g_variant_get(reply, "(&s&s&s&s)", &name, nullptr, &version, nullptr);
      serverActivatesApplication_ = serverActivatesApplication(name, version);
    }
    state_ = State::Present;
    answer(true, std::nullopt);
  }

  void watchService() {
    if (nameWatch_ != 0 || !connected()) return;
    // Both callbacks share one context, which the watch owns.
    using Appeared = CCallback<&BusClient::onNameAppeared>;
    using Vanished = CCallback<&BusClient::onNameVanished>;
    nameWatch_ = g_bus_watch_name_on_connection(
        connection_.get(), kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, Appeared::call, Vanished::call,
        Appeared::box(callContext()), Appeared::destroy);
  }

  static void onNameAppeared(CallContext& call, GDBusConnection*, const gchar*, const gchar*) {
    if (const auto self = call.client.lock()) self->queryCapabilities();
  }

  static void onNameVanished(CallContext& call, GDBusConnection* connection, const gchar*) {
    const auto self = call.client.lock();
    // A closed connection reports every name as gone; onClosed speaks for that.
    if (!self || !self->connected() || g_dbus_connection_is_closed(connection)) return;
    self->state_ = State::Absent;
    self->forgetService();
    self->answer(false, std::string(kServiceLeftError));
  }

  void forgetService() {
    ++serviceGeneration_;
    ownNotifications_.clear();
    takenOrder_.clear();
    activationTokens_.clear();
  }

  // Reports an answer only when it differs from the last one.
  void answer(bool available, const std::optional<std::string>& error) {
    if (lastAnswer_ == available) return;
    lastAnswer_ = available;
    if (availabilityHandler_) availabilityHandler_(available, error);
  }

  // --- notifications --------------------------------------------------------------------------

  static void onSignal(CallContext& call, GDBusConnection*, const gchar*, const gchar*,
                       const gchar*, const gchar* signal, GVariant* parameters) {
    if (const auto self = call.client.lock()) self->signalled(signal, parameters);
  }

  void signalled(const std::string& name, GVariant* parameters) {
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      const std::string key = action;
      if (ownNotifications_.count(id) == 0) return;
      if (key == kDefaultAction || key == kOpenAction) activate(id);
    } else if (name == "ActivationToken" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      // Sent just before ActionInvoked: the desktop's permission to take the focus for it.
      guint32 id = 0;
      const gchar* token = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &token);
      if (ownNotifications_.count(id) != 0) activationTokens_[id] = token;
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      const bool ours = ownNotifications_.erase(id) != 0;
      forgetTaken(id);
      activationTokens_.erase(id);
      if (ours && closedHandler_) closedHandler_();
    }
  }

  void activate(guint32 id) {
    std::string token;
    if (auto found = activationTokens_.find(id); found != activationTokens_.end())
      token = std::move(found->second);
    activationTokens_.erase(id);
    if (auto handler = activationHandler_) handler(UserActivation{0, std::move(token)});
  }

  void sendNotify(const NotificationContent& content, Completion completion) {
    auto call = std::make_unique<CallContext>(callContext());
    call->withSound = content.defaultSound;
    call->completion = std::move(completion);
    // Any reply type: a service that answers at all took the alert, whatever it sends back.
    callService("Notify", notifyParameters(content), nullptr, std::move(call),
                &BusClient::notified);
  }

  void notified(const CallContext& call, GVariant* reply, GError* error) {
    if (!reply) {
      call.completion(postingError(error, !ownNotifications_.empty()));
      return;
    }
    PostingAnswer answer(std::nullopt);
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) {
      guint32 id = 0;
      g_variant_get(reply, "(u)", &id);
      ownNotifications_.insert(id);
      takenOrder_.push_back({id, g_get_monotonic_time()});
    } else {
      // No id to follow it by: its closing is never known, so it makes no room either.
      answer.unexpectedReply = g_variant_get_type_string(reply);
    }
    // Shown, and silent unless Vonel plays the sound itself; a refused one becomes a banner,
    // which has its own, so no alert sounds twice.
    if (call.withSound && !serverPlaysSound_) sound_.play(kMessageSoundName);
    call.completion(std::move(answer));
  }

  // notification-daemon counts a notification as open until someone closes it, long after its
  // bubble went, and says nothing: the oldest of ours that have been up long enough are closed.
  std::size_t closeOldTaken(std::size_t count, double minimumAgeSeconds) {
    const gint64 latest = g_get_monotonic_time() - static_cast<gint64>(minimumAgeSeconds * 1e6);
    std::size_t closed = 0;
    while (connected() && closed < count && !takenOrder_.empty() &&
           takenOrder_.front().takenAt <= latest) {
      const guint32 id = takenOrder_.front().id;
      takenOrder_.pop_front();
      // No longer ours: its NotificationClosed makes no room beyond what this already made.
      ownNotifications_.erase(id);
      activationTokens_.erase(id);
      // Sent before the postings that follow on the same connection, so the service has the room
      // when they arrive; the answer changes nothing.
      g_dbus_connection_call(connection_.get(), kBusName, kObjectPath, kInterface,
                             "CloseNotification", g_variant_new("(u)", id), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
      ++closed;
    }
    return closed;
  }

  void forgetTaken(guint32 id) {
    const auto found = std::find_if(takenOrder_.begin(), takenOrder_.end(),
                                    [id](const Taken& taken) { return taken.id == id; });
    if (found != takenOrder_.end()) takenOrder_.erase(found);
  }

  GVariant* notifyParameters(const NotificationContent& content) const {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (!serverActivatesApplication_) {
      // The default action is what a click on the notification itself invokes.
      g_variant_builder_add(&actions, "s", kDefaultAction);
      g_variant_builder_add(&actions, "s", "");
      g_variant_builder_add(&actions, "s", kOpenAction);
      g_variant_builder_add(&actions, "s", kOpenActionLabel);
    }

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (content.defaultSound)
      g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kMessageSoundName));
    // Lets the desktop tie the notification to our installed desktop file (icon, click target).
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(VONEL_APPLICATION_ID));

    std::string body = validUtf8(bodyText(content));
    // The text is shown as given: a server that reads markup must not take "<" for a tag.
    if (serverParsesBodyMarkup_) body = escapeBodyMarkup(body);
    const std::string summary = validUtf8(content.title);
    return g_variant_new("(susssasa{sv}i)", g_get_application_name(), 0u,
                         notificationIcon().c_str(), summary.c_str(), body.c_str(), &actions,
                         &hints, kServerChoosesExpiry);
  }

  Sound& sound_;
  std::function<void(const UserActivation&)> activationHandler_;
  std::function<void()> closedHandler_;
  AvailabilityHandler availabilityHandler_;
  std::optional<bool> lastAnswer_;

  State state_ = State::NoBus;
  GObjectPtr<GDBusConnection> connection_;
  std::vector<BusWork> waitingForBus_;
  guint signalSubscription_ = 0;
  guint nameWatch_ = 0;
  gulong closedSignal_ = 0;
  SourceHandle reconnect_;
  Backoff reconnectBackoff_{kFirstReconnectSeconds, kLongestReconnectSeconds};

  guint64 serviceGeneration_ = 0;
  std::unordered_set<guint32> ownNotifications_;
  // Ours the service took, oldest first, with the monotonic time it took each.
  struct Taken {
    guint32 id;
    gint64 takenAt;
  };
  std::deque<Taken> takenOrder_;
  std::unordered_map<guint32, std::string> activationTokens_;
  bool serverParsesBodyMarkup_ = false;
  bool serverPlaysSound_ = false;
  bool serverActivatesApplication_ = false;
};

DBusNotificationCenter::DBusNotificationCenter(Sound& sound)
    : client_(std::make_shared<BusClient>(sound)) {}

DBusNotificationCenter::~DBusNotificationCenter() = default;

void DBusNotificationCenter::setActivationHandler(
    std::function<void(const UserActivation&)> handler) {
  client_->setActivationHandler(std::move(handler));
}

void DBusNotificationCenter::setClosedHandler(std::function<void()> handler) {
  client_->setClosedHandler(std::move(handler));
}

void DBusNotificationCenter::watchAvailability(AvailabilityHandler completion) {
  client_->watchAvailability(std::move(completion));
}

// The service numbers the notifications itself.
void DBusNotificationCenter::add(const NotificationContent& content, Completion completion) {
  client_->post(content, std::move(completion));
}

std::size_t DBusNotificationCenter::closeOldest(std::size_t count, double minimumAgeSeconds) {
  return client_->closeOldest(count, minimumAgeSeconds);
}

}  // namespace vonel::platform::gtk
