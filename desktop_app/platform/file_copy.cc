/*
 * Defines the file copy entry point, which throws std::logic_error on every call.
 */
#include "platform/file_copy.h"
#include <stdexcept>
namespace kalvoro {
void copy_file_with_permissions(const std::filesystem::path&, const std::filesystem::path&) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
