// Identifiers of posted notifications.
#pragma once

#include <string>

namespace vonel::alerts {

// A new random (version 4) UUID in its 36-character text form, upper-case hexadecimal.
std::string newRequestIdentifier();

}  // namespace vonel::alerts
