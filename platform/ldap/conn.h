#pragma once
// A directory connection over LDAP v3: dial with a connect time limit, StartTLS with the
// directory's certificate verified against the system trust store and the dialled host name,
// simple bind, search, close. Every operation after the dial has its own time limit, so a
// directory that stops answering cannot hold the caller.
//
// Errors name the result code and the directory's message:
//   LDAP Result Code 49 "Invalid credentials": <diagnostic message>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::ldap {

// Keeps libldap from reading any site configuration (ldap.conf, ldaprc files in the working and
// home folders, LDAP* environment variables): the library's own defaults are taken, and every
// connection sets what it relies on itself. Sets LDAPNOINIT in the environment for libldap's
// one-time initialisation and then restores the environment, so programs the process runs see it
// as it was. Changes the environment: call once, before any thread starts. Dial calls it too, for
// a process that did not; later calls do nothing.
void GlobalInit();

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kDefaultOperationTimeout = std::chrono::seconds(60);

struct DialOptions {
  // Covers the TCP connect and the TLS handshake.
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // Covers the wait for each answer: StartTLS, bind, search.
  std::chrono::milliseconds operation_timeout = kDefaultOperationTimeout;
};

enum class Scope { BaseObject, SingleLevel, WholeSubtree };

struct SearchRequest {
  std::string base_dn;
  Scope scope = Scope::BaseObject;
  // Aliases are never dereferenced; referrals are never chased.
  int size_limit = 0;  // 0: none
  int time_limit = 0;  // seconds the directory may spend; 0: none
  bool types_only = false;
  std::string filter;
  std::vector<std::string> attributes;
};

struct Attribute {
  std::string name;
  std::vector<std::string> values;  // binary: NUL bytes are kept
};

struct Entry {
  std::string dn;
  std::vector<Attribute> attributes;  // in the order received
};

class Conn {
 public:
  // address is "host:port" or "[v6]:port". Only the TCP connection is made here.
  [[nodiscard]] static Result<Conn> Dial(std::string_view address, const DialOptions& options = {});

  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // StartTLS with a TLS context of this connection's own, verification demanded.
  [[nodiscard]] Status StartTLS();
  [[nodiscard]] Status Bind(std::string_view dn, std::string_view password);
  // Entries in the order received; search references are dropped. A result code other than
  // success is an error, even when entries came before it.
  [[nodiscard]] Result<std::vector<Entry>> Search(const SearchRequest& request);
  // Unbinds and closes; safe to call more than once.
  void Close();

  struct Handle;

 private:
  explicit Conn(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The error text for a result code and diagnostic message, for tests.
[[nodiscard]] std::string ResultCodeText(int code, std::string_view diagnostic);
inline constexpr int kResultNoSuchObject = 32;
inline constexpr int kResultInvalidCredentials = 49;

}  // namespace platform::ldap
