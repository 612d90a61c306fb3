// C++ data handed to GLib callbacks through their `gpointer`, with the type fixed at compile time.
#pragma once

#include <glib-object.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace vonel::platform::gtk {

// How a `T` rides in a callback's user data. Ownership is said once, where the data is handed
// over: `box` gives GLib a new heap `T` that it frees with `destroy` (a source, object data, a bus
// subscription or watch) or `destroyClosure` (a signal) when it drops the callback; `borrow`
// lends an object that outlives the callback (its owner removes the source or handler first).
template <class T>
class CallbackData {
 public:
  template <class... Args>
  static T* box(Args&&... args) {
    return new T(std::forward<Args>(args)...);
  }
  static void destroy(gpointer data) { delete static_cast<T*>(data); }
  static void destroyClosure(gpointer data, GClosure*) { destroy(data); }
  static gpointer borrow(T& object) { return &object; }

 protected:
  static T& of(gpointer data) { return *static_cast<T*>(data); }
};

// The C function for the C++ function `Fn`: GLib passes the callback's arguments with the user
// data last, and `call` hands them on with the data as the `T` that `Fn` takes, either its first
// parameter `T&` or the object of a member function of `T`. The data for `call` comes from the
// same instantiation's `box`, `borrow` or `handOver`, which take only a `T`: the type handed over
// is checked against the one `Fn` reads when it compiles.
template <auto Fn, class = decltype(Fn)>
struct CCallback;

template <auto Fn, class R, class T, class... Args>
struct CCallback<Fn, R (*)(T&, Args...)> : CallbackData<T> {
  static R call(Args... args, gpointer data) {
    return Fn(CallbackData<T>::of(data), std::forward<Args>(args)...);
  }
};

template <auto Fn, class R, class T, class... Args>
struct CCallback<Fn, R (T::*)(Args...)> : CallbackData<T> {
  static R call(Args... args, gpointer data) {
    return (CallbackData<T>::of(data).*Fn)(std::forward<Args>(args)...);
  }
};

// A callback that runs once and has no destroy function (an asynchronous call's): `handOver`
// gives it the data, and `Fn` takes the data back as its first parameter.
template <auto Fn, class R, class T, class... Args>
struct CCallback<Fn, R (*)(std::unique_ptr<T>, Args...)> {
  static gpointer handOver(std::unique_ptr<T> data) { return data.release(); }
  static R call(Args... args, gpointer data) {
    return Fn(std::unique_ptr<T>(static_cast<T*>(data)), std::forward<Args>(args)...);
  }
};

// Connects `Fn` to `signal` of `instance` with `data` lent: `data` outlives the handler.
template <auto Fn, class T>
gulong connectBorrowed(gpointer instance, const char* signal, T& data,
                       GConnectFlags flags = GConnectFlags(0)) {
  using Callback = CCallback<Fn>;
  return g_signal_connect_data(instance, signal, G_CALLBACK(Callback::call), Callback::borrow(data),
                               nullptr, flags);
}

// Connects `Fn` to `signal` of `instance` with `value` boxed: the handler owns it.
template <auto Fn, class T>
gulong connectBoxed(gpointer instance, const char* signal, T value,
                    GConnectFlags flags = GConnectFlags(0)) {
  using Callback = CCallback<Fn>;
  return g_signal_connect_data(instance, signal, G_CALLBACK(Callback::call),
                               Callback::box(std::move(value)), Callback::destroyClosure, flags);
}

// When a main-loop source runs: once the loop is idle, or after a delay in milliseconds or in
// whole seconds (which lets GLib group the wake-ups of several such timers).
struct SourceTime {
  enum class Kind { idle, milliseconds, seconds };
  static SourceTime idle(int priority = G_PRIORITY_DEFAULT_IDLE) {
    return {Kind::idle, 0, priority};
  }
  static SourceTime afterMilliseconds(guint milliseconds, int priority = G_PRIORITY_DEFAULT) {
    return {Kind::milliseconds, milliseconds, priority};
  }
  static SourceTime afterSeconds(guint seconds, int priority = G_PRIORITY_DEFAULT) {
    return {Kind::seconds, seconds, priority};
  }
  Kind kind;
  guint interval;
  int priority;
};

// Adds a time-out or idle source to `context` (the default main context when null) that calls
// `callable`, its own copy, freed with the source. One that returns void runs once; one that
// returns bool runs again while it returns true. Function and data are one object, so they cannot
// be mismatched; what the callable captures by reference must outlive the source (its owner
// removes it first). Safe from any thread, like g_idle_add. Returns the source's id.
template <class F>
guint addSource(SourceTime when, F callable, GMainContext* context = nullptr) {
  using Callable = std::decay_t<F>;
  using Result = std::invoke_result_t<Callable&>;
  static_assert(std::is_void_v<Result> || std::is_same_v<Result, bool>,
                "a source's callable returns void (runs once) or bool (true: runs again)");
  const GSourceFunc call = [](gpointer data) -> gboolean {
    Callable& run = *static_cast<Callable*>(data);
    if constexpr (std::is_void_v<Result>) {
      run();
      return G_SOURCE_REMOVE;
    } else {
      return run() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
  };
  const GDestroyNotify destroy = [](gpointer data) { delete static_cast<Callable*>(data); };
  GSource* source = nullptr;
  switch (when.kind) {
    case SourceTime::Kind::idle:
      source = g_idle_source_new();
      break;
    case SourceTime::Kind::milliseconds:
      source = g_timeout_source_new(when.interval);
      break;
    case SourceTime::Kind::seconds:
      source = g_timeout_source_new_seconds(when.interval);
      break;
  }
  g_source_set_priority(source, when.priority);
  g_source_set_callback(source, call, new Callable(std::move(callable)), destroy);
  const guint id = g_source_attach(source, context);
  g_source_unref(source);
  return id;
}

}  // namespace vonel::platform::gtk
