#include "platform/random_id.h"
#include <stdexcept>
namespace kalvoro {
std::string random_uuid4() { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
