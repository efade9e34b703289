#pragma once

#include <string>

namespace kalvoro {

// What went wrong, as a logged stack trace ends: "<kind>: <description>".
struct Failure {
  std::string kind;
  std::string description;
};

// Describes the exception being handled; call only inside a catch block.
// kind is the exception's type name without namespaces (e.g. "filesystem_error").
Failure current_failure();

}  // namespace kalvoro
