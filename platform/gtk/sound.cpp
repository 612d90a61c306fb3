#include "platform/gtk/sound.h"

#include <canberra-gtk.h>
#include <dlfcn.h>

#include <map>
#include <string>

#include "platform/gtk/sound_names.h"

namespace vonel::platform::gtk {

namespace {

// The logic asks for its alert sound as "Glass"; the freedesktop sound theme names that event.
const std::map<std::string, std::string>& eventSoundNames() {
  static const std::map<std::string, std::string> names{{"Glass", kMessageSoundName}};
  return names;
}

void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// libcanberra's ALSA backend lets alsa-lib print its complaints about a missing sound card on
// every alert; a machine without sound stays quiet instead. Nothing is loaded that is not
// loaded already.
void silenceAlsaErrors() {
  static bool silenced = false;
  if (silenced) return;
  void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
  if (!alsa) return;  // another backend plays, or none could be loaded
  using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using SetErrorHandler = int (*)(ErrorHandler);
  if (auto set = reinterpret_cast<SetErrorHandler>(dlsym(alsa, "snd_lib_error_set_handler")))
    silenced = set(&ignoreAlsaError) == 0;
  dlclose(alsa);
}

}  // namespace

bool CanberraSound::play(const std::string& name) {
  const auto mapped = eventSoundNames().find(name);
  const std::string& eventId = mapped == eventSoundNames().end() ? name : mapped->second;
  ca_context* context = ca_gtk_context_get();
  if (!context) return false;
  // Opening loads the backend (and with it alsa-lib) before anything can complain.
  ca_context_open(context);
  silenceAlsaErrors();
  return ca_context_play(context, 0, CA_PROP_EVENT_ID, eventId.c_str(), CA_PROP_EVENT_DESCRIPTION,
                         "Vonel alert", nullptr) == CA_SUCCESS;
}

}  // namespace vonel::platform::gtk
