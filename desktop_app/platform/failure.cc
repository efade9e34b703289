/*
 * Turns the exception in flight into a short type name and a message, reading the type from the
 * C++ runtime and rethrowing to reach what().
 */
#include "platform/failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace kalvoro {
namespace {

std::string demangled_name(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && name ? name.get() : type->name();
  // Drop namespaces and template arguments: the kind is a short word for users.
  auto template_start = full.find('<');
  // Cut before the scope search, so that "a::B<c::D>" yields "B" and not a piece of its argument.
  if (template_start != std::string::npos) full.erase(template_start);
  auto last_scope = full.rfind("::");
  return last_scope == std::string::npos ? full : full.substr(last_scope + 2);
}

}  // namespace

Failure current_failure() {
  Failure failure{demangled_name(abi::__cxa_current_exception_type()), ""};
  try {
    throw;
  } catch (const std::exception& e) {
    failure.description = e.what();
  } catch (...) {
    failure.description = "unknown failure";
  }
  return failure;
}

}  // namespace kalvoro
