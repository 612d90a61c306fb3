// C++ data handed to GLib callbacks through their `gpointer`, with the type fixed at compile time.
#pragma once

#include <glib-object.h>

#include <functional>
#include <memory>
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

namespace detail {
inline gboolean runOnce(std::function<void()>& work) {
  work();
  return G_SOURCE_REMOVE;
}
}  // namespace detail

// A source that runs a boxed function once: `g_idle_add_full(priority, OneShot::call,
// OneShot::box(work), OneShot::destroy)`.
using OneShot = CCallback<&detail::runOnce>;

}  // namespace vonel::platform::gtk
