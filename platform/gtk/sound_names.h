// Names of the freedesktop sound theme that the shell's sounds map to.
#pragma once

namespace vonel::platform::gtk {

// The event sound for an incoming message: the alert banner's sound and the notifications' hint.
inline constexpr const char* kMessageSoundName = "message-new-instant";

}  // namespace vonel::platform::gtk
