#include "platform/users/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace platform::users {
namespace {

// The *_r lookups want a buffer for the record's strings; a directory group with thousands of
// members needs a large one, so it grows on ERANGE up to a bound.
constexpr size_t kFirstBuffer = 4096;
constexpr size_t kMaxBuffer = 16 << 20;

template <class Record, class Lookup>
Status lookUp(const std::string& what, Lookup lookup) {
  std::string buf(kFirstBuffer, '\0');
  for (;;) {
    Record rec{};
    Record* found = nullptr;
    const int err = lookup(&rec, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // glibc reports "not found" as success with no record; some modules as ENOENT and the like.
    if (found == nullptr && (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM)) {
      return fail(Error("no such " + what, Errc::NoSuchName));
    }
    if (found == nullptr) return fail(Error("look up " + what + ": " + Error::errnoText(err)));
    return {};
  }
}

User userOf(const passwd& pw) { return User{pw.pw_name, pw.pw_uid, pw.pw_gid}; }

}  // namespace

Result<User> UserByName(const std::string& name) {
  User out;
  auto pw = lookUp<passwd>("user " + name, [&](passwd* rec, char* buf, size_t len, passwd** found) {
    int err = ::getpwnam_r(name.c_str(), rec, buf, len, found);
    if (err == 0 && *found != nullptr) out = userOf(**found);  // the strings live in buf
    return err;
  });
  if (!pw) return std::unexpected(pw.error());
  return out;
}

Result<User> UserById(uid_t uid) {
  User out;
  auto pw = lookUp<passwd>("user with uid " + std::to_string(uid), [&](passwd* rec, char* buf, size_t len, passwd** found) {
    int err = ::getpwuid_r(uid, rec, buf, len, found);
    if (err == 0 && *found != nullptr) out = userOf(**found);
    return err;
  });
  if (!pw) return std::unexpected(pw.error());
  return out;
}

Result<Group> GroupByName(const std::string& name) {
  Group out;
  auto gr = lookUp<group>("group " + name, [&](group* rec, char* buf, size_t len, group** found) {
    int err = ::getgrnam_r(name.c_str(), rec, buf, len, found);
    if (err == 0 && *found != nullptr) out = Group{(*found)->gr_name, (*found)->gr_gid};
    return err;
  });
  if (!gr) return std::unexpected(gr.error());
  return out;
}

Result<std::vector<gid_t>> GroupsOf(const User& user) {
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    // n now holds the count needed.
    if (n <= static_cast<int>(groups.size()) || static_cast<size_t>(n) > 1u << 20) {
      return fail("look up the groups of user " + user.name + ": no answer");
    }
    groups.resize(static_cast<size_t>(n));
  }
}

}  // namespace platform::users
