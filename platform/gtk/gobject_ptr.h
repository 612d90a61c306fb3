// Owning handles for GLib and GObject resources, so no code path needs a manual unref.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace vonel::platform::gtk {

// Holds one strong reference to a GObject; adopts a reference already owned by the caller.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  static GObjectPtr retain(T* object) {
    if (object) g_object_ref(object);
    return GObjectPtr(object);
  }
  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() { GObjectPtr().swapWith(*this); }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  void swapWith(GObjectPtr& other) { std::swap(object_, other.object_); }
  T* object_ = nullptr;
};

// Frees a C resource with its library's own function, so every such resource gets the same
// owning handle instead of a deleter struct of its own.
template <auto Free>
struct FreeFn {
  template <typename T>
  void operator()(T* resource) const {
    Free(resource);
  }
};
template <typename T, auto Free>
using CHandle = std::unique_ptr<T, FreeFn<Free>>;

// A string allocated by GLib.
using GCharPtr = CHandle<gchar, g_free>;
// A NULL-terminated string array allocated by GLib.
using GStrvPtr = CHandle<gchar*, g_strfreev>;
using GErrorPtr = CHandle<GError, g_error_free>;
using GVariantPtr = CHandle<GVariant, g_variant_unref>;
using GVariantIterPtr = CHandle<GVariantIter, g_variant_iter_free>;
// The list cells only; the elements belong to whoever holds them.
using GListPtr = CHandle<GList, g_list_free>;
using GKeyFilePtr = CHandle<GKeyFile, g_key_file_unref>;

// Removes a main-loop source when it goes out of scope, unless it has already finished. The
// source belongs to `context` (the default main context when null).
class SourceHandle {
 public:
  SourceHandle() = default;
  explicit SourceHandle(guint id, GMainContext* context = nullptr) : id_(id), context_(context) {}
  SourceHandle(SourceHandle&& other) noexcept
      : id_(std::exchange(other.id_, 0)), context_(other.context_) {}
  SourceHandle& operator=(SourceHandle&& other) noexcept {
    if (this != &other) {
      remove();
      id_ = std::exchange(other.id_, 0);
      context_ = other.context_;
    }
    return *this;
  }
  ~SourceHandle() { remove(); }
  // Call from the source's own callback when it returns G_SOURCE_REMOVE.
  void forget() { id_ = 0; }
  bool active() const { return id_ != 0; }
  void remove() {
    if (id_ == 0) return;
    // A null context is the default one here too.
    if (GSource* source = g_main_context_find_source_by_id(context_, std::exchange(id_, 0)))
      g_source_destroy(source);
  }

 private:
  guint id_ = 0;
  GMainContext* context_ = nullptr;
};

}  // namespace vonel::platform::gtk
