#pragma once
// Local users and groups as the system's name service knows them (files, or a directory through
// NSS). A lookup may block for as long as the name service takes to answer: keep it off threads
// that wait for sockets.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::users {

// Error kinds.
enum class Errc {
  NoSuchName,  // the name service answered, and has no such user or group
};
inline constexpr std::string_view kErrcNames[] = {"NoSuchName"};
inline constexpr ErrorDomain kErrorDomain{"users", kErrcNames};
constexpr const ErrorDomain& ErrorDomainOf(Errc) { return kErrorDomain; }

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
};

struct Group {
  std::string name;
  gid_t gid = 0;
};

[[nodiscard]] Result<User> UserByName(const std::string& name);
[[nodiscard]] Result<User> UserById(uid_t uid);
[[nodiscard]] Result<Group> GroupByName(const std::string& name);
// Every group the user is a member of: its primary group and the others that list it.
[[nodiscard]] Result<std::vector<gid_t>> GroupsOf(const User& user);

}  // namespace platform::users
