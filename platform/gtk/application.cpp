#include "platform/gtk/application.h"

#include <utility>

namespace vonel::platform::gtk {

namespace {

// The platform data keys that carry a launch's token: GIO's name for a Wayland activation token,
// and the X11 startup id that GTK sends itself.
constexpr const char* kActivationTokenKey = "activation-token";
constexpr const char* kStartupIdKey = "desktop-startup-id";

struct VonelApplication {
  GtkApplication parent;
  // The request being handled, from the platform data of a second launch.
  gchar* activationToken;
  gchar* startupId;
};
struct VonelApplicationClass {
  GtkApplicationClass parent;
};

G_DEFINE_TYPE(VonelApplication, vonel_application, GTK_TYPE_APPLICATION)

// A second launch: its launcher's token goes with the activation it sends to the running one.
void addPlatformData(GApplication* application, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(vonel_application_parent_class)->add_platform_data(application, builder);
  if (const std::string& token = launchToken(); !token.empty())
    g_variant_builder_add(builder, "{sv}", kActivationTokenKey,
                          g_variant_new_string(token.c_str()));
}

// The running instance: the token of the launch that asks for it, while its activation runs.
void beforeEmit(GApplication* application, GVariant* platformData) {
  G_APPLICATION_CLASS(vonel_application_parent_class)->before_emit(application, platformData);
  const gchar* activationToken = nullptr;
  const gchar* startupId = nullptr;
  g_variant_lookup(platformData, kActivationTokenKey, "&s", &activationToken);
  g_variant_lookup(platformData, kStartupIdKey, "&s", &startupId);
  auto* self = reinterpret_cast<VonelApplication*>(application);
  g_free(std::exchange(self->activationToken, g_strdup(activationToken)));
  g_free(std::exchange(self->startupId, g_strdup(startupId)));
}

void afterEmit(GApplication* application, GVariant* platformData) {
  auto* self = reinterpret_cast<VonelApplication*>(application);
  g_clear_pointer(&self->activationToken, g_free);
  g_clear_pointer(&self->startupId, g_free);
  G_APPLICATION_CLASS(vonel_application_parent_class)->after_emit(application, platformData);
}

void finalize(GObject* object) {
  auto* self = reinterpret_cast<VonelApplication*>(object);
  g_free(self->activationToken);
  g_free(self->startupId);
  G_OBJECT_CLASS(vonel_application_parent_class)->finalize(object);
}

void vonel_application_class_init(VonelApplicationClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GApplicationClass* application = G_APPLICATION_CLASS(klass);
  application->add_platform_data = addPlatformData;
  application->before_emit = beforeEmit;
  application->after_emit = afterEmit;
}

void vonel_application_init(VonelApplication*) {}

}  // namespace

RemoteLaunch remoteLaunchOf(GApplication* application) {
  if (!G_TYPE_CHECK_INSTANCE_TYPE(application, vonel_application_get_type())) return {};
  const auto* self = reinterpret_cast<const VonelApplication*>(application);
  return {self->activationToken ? self->activationToken : "",
          self->startupId ? self->startupId : ""};
}

GObjectPtr<GtkApplication> newApplication(const char* applicationId, GApplicationFlags flags) {
  return GObjectPtr<GtkApplication>::adopt(GTK_APPLICATION(g_object_new(
      vonel_application_get_type(), "application-id", applicationId, "flags", flags, nullptr)));
}

}  // namespace vonel::platform::gtk
