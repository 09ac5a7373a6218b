#pragma once
// Who may take telemetry: the optional list of local users and groups allowed on the RPC port.
// Every call hands the spooled telemetry over and removes it, so a caller that is not the site's
// consumer takes it from the consumer. Without the file every local caller is served; with it,
// root and the listed users and group members alone.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/files/files.h"
#include "platform/files/folder_watch.h"

namespace telemetry::agent {

inline constexpr const char* kCallersPath = "/etc/opt/ostrel/telemetry/config/callers.conf";
// The debug page's lines of refusals since start begin so: "refused uid 1001 (bob): 10".
inline constexpr std::string_view kRefusedNote = "refused ";

struct CallerList {
  std::vector<std::string> users;
  std::vector<std::string> groups;  // without the @
};

// One user name, or @group, per line; # starts a comment; blank lines are ignored. An error
// names the first line that is not one name: "line 3: ...".
[[nodiscard]] platform::Result<CallerList> ParseCallers(std::string_view text);

// Reads and parses the file. nullopt when it does not exist. A file that root alone cannot write
// (another owner, writable by group or others), a link or anything but a regular file is refused:
// whoever can write it decides who takes the telemetry.
[[nodiscard]] platform::Result<std::optional<CallerList>> ReadCallers(const std::string& path);

// The list as the name service sees it now (this may block on a directory).
struct ResolvedCallers {
  std::set<uid_t> uids;
  std::set<gid_t> gids;
  std::vector<std::string> admitted;  // "alice (uid 1001)", "@consumers (gid 1002)"
  std::vector<std::string> missing;   // listed names that do not exist: "bob", "@nobody-here"
  std::vector<std::string> failed;    // lookups the name service could not answer, with why
};
[[nodiscard]] ResolvedCallers ResolveCallers(const CallerList& list);

// The daemon's decision for each connection, made with the peer socket's owner. Quick runs on the
// RPC event loop and never waits for the name service: it answers from the list and the verdicts
// resolved before, or leaves the connection to Decide, which runs on a worker thread and does the
// lookups (a changed file, a user not seen within the last minute).
struct CallersOptions {
  std::string path = kCallersPath;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class Callers {
 public:
  using Clock = std::chrono::steady_clock;
  using Options = CallersOptions;
  // Reads the file (its lookups may block: construct it before serving).
  explicit Callers(Options options = {});
  Callers(const Callers&) = delete;
  Callers& operator=(const Callers&) = delete;

  // Admit, refuse, or nullopt: ask Decide. uid nullopt: the kernel could not tell.
  [[nodiscard]] std::optional<bool> Quick(std::optional<uint32_t> uid);
  [[nodiscard]] bool Decide(std::optional<uint32_t> uid);
  // Refusals since start, one line per uid: "refused uid 1001 (bob): 10", "refused unknown user: 2".
  [[nodiscard]] std::vector<std::string> Notes() const;
  // Whether a list is in force (the file exists), as last read.
  [[nodiscard]] bool Listed() const;
  [[nodiscard]] const std::string& Path() const { return options_.path; }
  // The server found no socket diagnostics: no caller's user is known, so a list refuses every
  // caller. Each reading of the file says so from now on.
  void WithoutDiagnostics();
  // A descriptor that turns readable when the file's folder changes (-1: not watched), and what
  // reads the file again then (it may block): true when the file is not as last read, so that
  // open connections are asked about again.
  [[nodiscard]] int ChangesFd() const { return watch_ ? watch_->fd() : -1; }
  [[nodiscard]] bool Changed();

 private:
  struct Verdict {
    bool admit = false;
    std::string name;  // for the log
    Clock::time_point until;
  };
  struct Refusals {
    uint64_t total = 0;
    uint64_t unlogged = 0;  // since the last line about this uid
    std::optional<Clock::time_point> logged;
    std::string name;
  };

  [[nodiscard]] platform::files::FileState version() const;
  void reload(const platform::files::FileState& v);  // decide_mu_ held
  // With mu_ held; a refusal may leave a log line to print once mu_ is let go.
  [[nodiscard]] std::optional<bool> decideLocked(std::optional<uint32_t> uid, Clock::time_point now, std::string& line);
  void refuse(std::optional<uint32_t> uid, const std::string& name, Clock::time_point now, std::string& line);

  const Options options_;
  std::optional<platform::files::FolderWatch> watch_;
  std::mutex decide_mu_;  // one Decide at a time; the loop never takes it
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::optional<platform::files::FileState> seen_;  // the version the state below comes from
  bool present_ = false;
  bool good_ = false;  // a list was ever read from the file as it stands or before
  std::vector<std::string> said_;  // the lines the last reading logged
  bool no_diagnostics_ = false;
  std::set<uid_t> uids_;
  std::set<gid_t> gids_;
  std::map<uid_t, Verdict> verdicts_;
  std::map<int64_t, Refusals> refusals_;  // by uid, -1 for an unknown user
};

}  // namespace telemetry::agent
