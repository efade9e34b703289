#pragma once

#include <string>

namespace kalvoro {

// A random version-4 UUID in its 36-character lower-case text form.
std::string random_uuid4();

}  // namespace kalvoro
