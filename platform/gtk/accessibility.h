// What assistive technologies read about the application as a whole.
#pragma once

namespace vonel::platform::gtk {

// Gives the application's accessible root the application's name. Call after GTK is
// initialised.
void nameAccessibleApplication();

}  // namespace vonel::platform::gtk
