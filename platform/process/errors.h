#pragma once
// The error kinds of platform::process, for spawn.h and instance_lock.h alike.

#include <string_view>

#include "platform/error/error.h"

namespace platform::process {

enum class Errc {
  NoSuchProgram,      // the program to check or run does not exist
  LockHeldElsewhere,  // another process holds the instance lock
  LockFolderMissing,  // the folder to lock does not exist
};
inline constexpr std::string_view kErrcNames[] = {"NoSuchProgram", "LockHeldElsewhere", "LockFolderMissing"};
inline constexpr ErrorDomain kErrorDomain{"process", kErrcNames};
constexpr const ErrorDomain& ErrorDomainOf(Errc) { return kErrorDomain; }

}  // namespace platform::process
