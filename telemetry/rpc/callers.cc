/*
 * Decides which local users are served, from a file of user and group names. reload parses the
 * file, resolves its names to ids and swaps the result in; Quick answers from that state and from
 * cached verdicts, and Decide does the slow lookups when Quick cannot answer. Two locks keep them
 * apart: decide_mu_ is held across reloads and lookups and is taken first, while mu_ guards the
 * shared state for short stretches. Log lines are gathered under mu_ and printed after it is
 * released.
 */
#include "telemetry/rpc/callers.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/users/users.h"

namespace telemetry::agent {
namespace files = platform::files;
namespace users = platform::users;

namespace {

constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxName = 256;
// A refused user gets one log line a minute; a verdict is looked up again after a minute, so
// that a user added to a listed group is served without an edit of the file.
constexpr std::chrono::minutes kRefusalLinePause{1};
constexpr std::chrono::minutes kVerdictLife{1};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// What a user or group name may hold: anything printable but the separators of /etc/passwd and
// /etc/group (directory names such as alice@example.com or EXAMPLE\alice pass).
bool nameByte(unsigned char c) { return c > 0x20 && c != 0x7f && c != ':' && c != ',' && c != '/' && c != '#'; }

std::string joined(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ", ")); }

}  // namespace

// Stops at the first bad line, so a caller never gets half a list. "alice # ops\n@staff\nalice\n"
// gives the user alice once and the group staff. Duplicates are told by the whole entry with its
// @, so "bob" and "@bob" are both kept.
platform::Result<CallerList> ParseCallers(std::string_view text) {
  CallerList list;
  std::set<std::string> seen;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline has to consume everything: npos + 1 wraps to 0, which would
    // remove nothing and loop forever.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The comment is cut before trimming, so that the blanks in front of the # go as well.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    auto bad = [&](std::string_view why) {
      return platform::fail(fmt::format("line {}: {}", number, why));
    };
    const bool group = line.front() == '@';
    std::string_view name = group ? line.substr(1) : line;
    if (name.empty()) return bad("no group name after @");
    if (name.size() > kMaxName) return bad(fmt::format("a name longer than {} bytes", kMaxName));
    for (unsigned char c : name) {
      // nameByte would refuse a blank too; testing it first gives the more helpful message for two
      // names on one line.
      if (c == ' ' || c == '\t') return bad(fmt::format("one name per line, not \"{}\"", line));
      if (!nameByte(c)) return bad(fmt::format("\"{}\" is not a user or @group name", line));
    }
    if (!seen.insert(std::string(line)).second) continue;
    (group ? list.groups : list.users).emplace_back(name);
  }
  return list;
}

// There are three outcomes to keep apart: an error, an empty optional for a file that does not
// exist, and a list, which may itself be empty. Only the second one opens the service to
// everybody.
platform::Result<std::optional<CallerList>> ReadCallers(const std::string& path) {
  auto v = files::StateOf(path);
  if (!v) return std::unexpected(v.error());
  if (!v->exists) return std::optional<CallerList>();
  std::string text;
  if (auto st = files::ReadRegularNoFollow(path, text, kMaxFileBytes); !st) {
    if (st.error().is(files::Errc::NotRegular)) return platform::fail(path + ": not a regular file (links are not followed)");
    if (st.error().is(files::Errc::TooLarge)) return platform::fail(fmt::format("{}: larger than {} bytes", path, kMaxFileBytes));
    return std::unexpected(st.error());
  }
  // Mode 0644 passes; 0664 has the group's write bit set and is refused, even when root owns the
  // file.
  if (v->owner != 0 || (v->mode & (S_IWGRP | S_IWOTH)) != 0) {
    return platform::fail(fmt::format("{}: owned by uid {} with mode {:04o}; it must be owned by root and writable by root alone",
                                      path, v->owner, v->mode & 07777));
  }
  auto list = ParseCallers(text);
  if (!list) return platform::fail(path + ": " + list.error().text());
  return std::optional<CallerList>(std::move(*list));
}

// One name that cannot be resolved does not stop the others. Names that do not exist and lookups
// that failed are reported apart, and neither adds an id, so they admit nobody.
ResolvedCallers ResolveCallers(const CallerList& list) {
  ResolvedCallers r;
  for (const auto& name : list.users) {
    auto u = users::UserByName(name);
    if (u) {
      r.uids.insert(u->uid);
      r.admitted.push_back(fmt::format("{} (uid {})", name, u->uid));
    } else if (u.error().is(users::Errc::NoSuchName)) {
      r.missing.push_back(name);
    } else {
      r.failed.push_back(u.error().text());
    }
  }
  for (const auto& name : list.groups) {
    auto g = users::GroupByName(name);
    if (g) {
      r.gids.insert(g->gid);
      r.admitted.push_back(fmt::format("@{} (gid {})", name, g->gid));
    } else if (g.error().is(users::Errc::NoSuchName)) {
      r.missing.push_back("@" + name);
    } else {
      r.failed.push_back(g.error().text());
    }
  }
  return r;
}

Callers::Callers(Options options) : options_(std::move(options)) {
  // Watched before the first read, so that no change after it goes unseen.
  const size_t slash = options_.path.rfind('/');
  // The folder is watched, not the file, so the file may be created or replaced later.
  // "/a/callers.conf" gives "/a/", and a bare name gives ".". If the watch cannot be opened,
  // changes are still noticed by the version checks in Quick and Decide.
  if (auto w = files::FolderWatch::Open(slash == std::string::npos ? "." : options_.path.substr(0, slash + 1))) {
    watch_.emplace(std::move(*w));
  }
  std::lock_guard slow(decide_mu_);
  reload(version());
}

bool Callers::Changed() {
  // Drained before the version is read: a change that comes in between makes the descriptor
  // readable again, whereas draining afterwards could swallow it.
  if (watch_) watch_->Drain();
  std::lock_guard slow(decide_mu_);
  const files::FileState v = version();
  {
    std::lock_guard lock(mu_);
    if (seen_ == v) return false;
  }
  reload(v);
  return true;
}

// A file whose state cannot even be seen counts as one version of its own: it is tried once and
// keeps the last good list.
files::FileState Callers::version() const {
  auto v = files::StateOf(options_.path);
  if (v) return *v;
  files::FileState unseen;
  unseen.exists = true;
  return unseen;
}

void Callers::reload(const files::FileState& v) {
  const std::string& path = options_.path;
  auto list = ReadCallers(path);
  std::vector<std::string> lines;
  ResolvedCallers resolved;
  if (list && *list) resolved = ResolveCallers(**list);  // outside mu_: it may wait for a directory
  {
    std::lock_guard lock(mu_);
    // Recorded even when the reading failed, so that a broken file is not read again for each
    // connection but only once its state changes.
    seen_ = v;
    if (!list) {
      lines.push_back(fmt::format("rpc: {}; {}", list.error().text(),
                                  good_ ? "keeping the previous list of callers" : "serving root alone until it is fixed"));
      // With no good list to fall back on, present_ together with empty sets leaves root alone.
      // When there is one, the sets and verdicts stay untouched.
      if (!good_) {
        present_ = true;
        uids_.clear();
        gids_.clear();
        verdicts_.clear();
      }
    } else if (!*list) {
      if (present_) lines.push_back(fmt::format("rpc: {} is gone: every local caller is served", path));
      present_ = false;
      // Forgets the old list for good: if a broken file appears later, root alone is served and
      // the list from before the removal does not come back.
      good_ = false;
      verdicts_.clear();
    } else {
      present_ = true;
      good_ = true;
      uids_ = resolved.uids;
      gids_ = resolved.gids;
      // The cached verdicts were reached with the previous sets, so they must go together with
      // them.
      verdicts_.clear();
      lines.push_back(fmt::format("rpc: {}: serving root{}{}{}", path, resolved.admitted.empty() ? " alone" : " and ",
                                  joined(resolved.admitted),
                                  no_diagnostics_ ? "; but without the kernel's socket diagnostics no caller's user "
                                                    "can be told, so every caller is refused, root included"
                                                  : ""));
      if (!resolved.missing.empty()) lines.push_back(fmt::format("rpc: {}: no such user or group: {}", path, joined(resolved.missing)));
      for (const auto& f : resolved.failed) lines.push_back(fmt::format("rpc: {}: {}", path, f));
    }
    // A file read again with nothing new in it (a writer's truncate and write each come as a
    // change) says nothing again.
    if (lines == said_) return;
    said_ = lines;
  }
  for (const auto& l : lines) platform::log::Print(l);
}

// Takes mu_ only, which is never held during a lookup. A file version other than the one last
// read, or a user without a current verdict, gives nullopt.
std::optional<bool> Callers::Quick(std::optional<uint32_t> uid) {
  const files::FileState v = version();  // a stat: the file is local, under /etc
  std::string line;
  std::optional<bool> answer;
  {
    std::lock_guard lock(mu_);
    if (seen_ != v) return std::nullopt;
    answer = decideLocked(uid, options_.now(), line);
  }
  if (!line.empty()) platform::log::Print(line);
  return answer;
}

bool Callers::Decide(std::optional<uint32_t> uid) {
  // Held to the end, so that no reload can replace the list between copying the sets below and
  // storing a verdict reached with them.
  std::lock_guard slow(decide_mu_);
  const files::FileState v = version();
  bool stale = false;
  {
    std::lock_guard lock(mu_);
    stale = seen_ != v;
  }
  if (stale) reload(v);
  std::string line;
  std::optional<bool> answer;
  std::set<uid_t> listed;
  std::set<gid_t> groups;
  {
    std::lock_guard lock(mu_);
    answer = decideLocked(uid, options_.now(), line);
    // Copied so that the lookups below can run without mu_ and do not hold up Quick.
    listed = uids_;
    groups = gids_;
  }
  if (!answer) {
    // A user not decided within the last minute: who it is and which groups it is in.
    Verdict verdict;
    // An absent answer implies that uid has a value, because decideLocked settles the unknown user
    // itself.
    auto user = users::UserById(*uid);
    // A listed uid is admitted even if its user record cannot be found; group membership needs the
    // record. If the groups cannot be read, the verdict stays a refusal until it expires.
    verdict.admit = listed.contains(*uid);
    if (user) {
      verdict.name = user->name;
      if (!verdict.admit && !groups.empty()) {
        auto member_of = users::GroupsOf(*user);
        if (member_of) {
          verdict.admit = std::any_of(member_of->begin(), member_of->end(), [&](gid_t g) { return groups.contains(g); });
        }
      }
    } else {
      verdict.name = user.error().is(users::Errc::NoSuchName) ? "no such user" : "user unknown";
    }
    std::lock_guard lock(mu_);
    // The minute starts after the lookups, so a slow directory does not use it up before
    // decideLocked reads the verdict back.
    verdict.until = options_.now() + kVerdictLife;
    verdicts_[*uid] = std::move(verdict);
    answer = decideLocked(uid, options_.now(), line);
  }
  if (!line.empty()) platform::log::Print(line);
  return answer.value_or(false);
}

// The order of the tests is the policy: without a file everyone is admitted, even an unknown user;
// with one, an unknown user is refused before root is considered, and root needs no verdict. A
// verdict whose time is exactly up counts as expired.
std::optional<bool> Callers::decideLocked(std::optional<uint32_t> uid, Clock::time_point now, std::string& line) {
  if (!present_) return true;
  if (!uid) {
    refuse(std::nullopt, {}, now, line);
    return false;
  }
  if (*uid == 0) return true;
  auto it = verdicts_.find(*uid);
  if (it == verdicts_.end() || now >= it->second.until) return std::nullopt;
  if (!it->second.admit) refuse(uid, it->second.name, now, line);
  return it->second.admit;
}

// Counts each refusal but fills line at most once a minute per uid. The first is logged at once;
// if ten more follow within the minute, the next one after it reports 11 refusals, itself
// included.
void Callers::refuse(std::optional<uint32_t> uid, const std::string& name, Clock::time_point now, std::string& line) {
  // The wider signed key keeps -1 apart from every uid, as 4294967295 stays positive.
  Refusals& r = refusals_[uid ? static_cast<int64_t>(*uid) : -1];
  ++r.total;
  ++r.unlogged;
  if (!name.empty()) r.name = name;
  if (r.logged && now - *r.logged < kRefusalLinePause) return;
  const std::string more =
      r.unlogged > 1 ? fmt::format(" ({} refusals since the last such line)", r.unlogged) : std::string();
  line = uid ? fmt::format("rpc: refused a caller running as uid {} ({}): not listed in {}{}", *uid, r.name,
                           options_.path, more)
             : fmt::format("rpc: refused a caller whose user the kernel could not tell (gone at once, or no socket "
                           "diagnostics){}",
                           more);
  r.logged = now;
  r.unlogged = 0;
}

bool Callers::Listed() const {
  std::lock_guard lock(mu_);
  return present_;
}

// Changes only the text of later readings. The refusals themselves come from callers passing no
// uid.
void Callers::WithoutDiagnostics() {
  std::lock_guard lock(mu_);
  no_diagnostics_ = true;
}

std::vector<std::string> Callers::Notes() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Totals are not reset by a reload. The map is sorted by key, so the unknown user, at -1, comes
  // first.
  for (const auto& [uid, r] : refusals_) {
    out.push_back(uid < 0 ? fmt::format("{}unknown user: {}", kRefusedNote, r.total)
                          : fmt::format("{}uid {} ({}): {}", kRefusedNote, uid, r.name, r.total));
  }
  return out;
}

}  // namespace telemetry::agent
