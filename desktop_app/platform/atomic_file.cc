#include "platform/atomic_file.h"
#include <stdexcept>
namespace kalvoro {
void write_file_atomically(const std::filesystem::path&, std::string_view) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
