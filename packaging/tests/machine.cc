/*
 * Boots a Debian root in systemd-nspawn over a throwaway overlay, runs scripts in it and takes
 * everything down again. Boot notes each mount, cgroup and process in the Machine as soon as it
 * exists, so any early return leaves the destructor to undo just what was made. The launcher's pid
 * leads through /proc to the machine's systemd, whose pid Sh needs to enter its namespaces.
 * Teardown goes in a fixed order: processes, cgroups, mounts, then the temporary folder.
 */
#include "packaging/tests/machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace packagingtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test process's pid follows, as in ta-machine-4242; removeStaleCgroups reads it back to tell
// whether the owner still lives.
constexpr const char* kCgroupPrefix = "ta-machine-";
constexpr auto kBootLimit = 120s;
constexpr auto kPowerOffLimit = 60s;

// A file that cannot be opened reads as empty: parentAndName takes that for a process that is
// gone, cgroupEmpty for a group without processes.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Parent and name of a process, from /proc; {-1, ""} when it is gone.
std::pair<pid_t, std::string> parentAndName(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
  // ')'.
  const size_t open = stat.find('('), close = stat.rfind(')');
  // The parent's pid starts four characters past the last ')': in "17 (sh) S 5" that is from 6 to
  // 10.
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return {-1, ""};
  // "pid (name) state ppid ..."
  return {static_cast<pid_t>(std::atoi(stat.c_str() + close + 4)), stat.substr(open + 1, close - open - 1)};
}

// An empty name takes every child. A process that ends during the scan reports parent -1 and so
// matches no real one.
std::vector<pid_t> childrenOf(pid_t parent, const std::string& name = {}) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename();
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    auto [ppid, comm] = parentAndName(std::atoi(n.c_str()));
    if (ppid == parent && (name.empty() || comm == name)) out.push_back(std::atoi(n.c_str()));
  }
  return out;
}

// The cgroup hierarchies systemd-nspawn works in: the v2 tree alone, or systemd's named v1 tree
// and the v2 tree beside it. Each with this process's own place in it.
std::vector<std::string> ownCgroups() {
  std::string v2, named;
  std::istringstream in(slurp("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) v2 = line.substr(3);
    const size_t at = line.find(":name=systemd:");
    // 14 is the length of ":name=systemd:", so "1:name=systemd:/a" leaves "/a".
    if (at != std::string::npos) named = line.substr(at + 14);
  }
  // With cgroup.controllers at the top, the v2 tree is the only one. Otherwise either tree may be
  // absent, and with neither the list is empty and Boot makes no group.
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) return {"/sys/fs/cgroup" + v2};
  std::vector<std::string> out;
  if (fs::is_directory("/sys/fs/cgroup/systemd")) out.push_back("/sys/fs/cgroup/systemd" + named);
  if (fs::exists("/sys/fs/cgroup/unified/cgroup.controllers")) out.push_back("/sys/fs/cgroup/unified" + v2);
  return out;
}

// Removes an emptied cgroup with the groups the machine's systemd made below it. cgroupfs only
// lets empty groups go, so nothing in use can be lost.
bool removeCgroup(const std::string& path) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  // A child's path is longer than its parent's, so longest first removes /a/b before /a; rmdir
  // refuses a group that still has children.
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& d : dirs) ::rmdir(d.c_str());
  // A group that is already gone counts as removed. On failure errno is still this rmdir's, and
  // the destructor prints it.
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

bool cgroupEmpty(const std::string& path) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "cgroup.procs" && !slurp(it->path()).empty()) return false;
  }
  // An iteration error ends the loop early, so the top group's own list is read in any case.
  return slurp(path + "/cgroup.procs").empty();
}

// Groups left by a test process that was killed: only empty ones whose process is gone.
void removeStaleCgroups(const std::string& parent) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    const std::string name = e.path().filename();
    if (!name.starts_with(kCgroupPrefix)) continue;
    const pid_t owner = std::atoi(name.c_str() + std::strlen(kCgroupPrefix));
    // Signal 0 only probes. EPERM still means a living process; ESRCH alone proves that the owner
    // is gone.
    if (owner > 0 && (::kill(owner, 0) == 0 || errno != ESRCH)) continue;
    if (cgroupEmpty(e.path())) removeCgroup(e.path());
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::expected<std::unique_ptr<Machine>, Machine::BootFailure> Machine::Boot(const std::string& root) {
  auto fail = [](std::string text) { return std::unexpected(BootFailure{false, std::move(text)}); };
  // Overlay options are split at commas and lower layers at colons: "/a:b" would mean the two
  // layers /a and b.
  if (root.find_first_of(",:") != std::string::npos) return fail("an overlay cannot take " + root + " as its lower layer");
  std::unique_ptr<Machine> m(new Machine());

  char tmpl[] = "/tmp/ta_machine.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail(errnoText("mkdtemp"));
  m->dir_ = tmpl;
  m->merged_ = m->dir_ + "/root";
  for (const char* d : {"upper", "work", "root"}) fs::create_directory(m->dir_ + "/" + d);
  const std::string layers = "lowerdir=" + root + ",upperdir=" + m->dir_ + "/upper,workdir=" + m->dir_ + "/work";
  if (::mount("overlay", m->merged_.c_str(), "overlay", 0, layers.c_str()) != 0) return fail(errnoText("mount overlay"));
  // Set only after the mount succeeded, so the destructor never unmounts what is not there.
  m->overlay_mounted_ = true;
  // systemd-nspawn keeps its locks and mount propagation under /run; this namespace's own /run
  // keeps them off the host.
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return fail(errnoText("mount /run"));
  m->run_mounted_ = true;
  std::ofstream(m->Path("/etc/hostname")) << "localhost\n";
  std::ofstream(m->Path("/etc/hosts")) << "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";

  // A cgroup of the machine's own in each hierarchy, below this process's: systemd-nspawn makes
  // its groups below the one it starts in.
  for (const auto& own : ownCgroups()) {
    removeStaleCgroups(own);
    const std::string cg = (fs::path(own) / (kCgroupPrefix + std::to_string(::getpid()))).string();
    // The name holds nothing but the pid, so a second machine in the same process fails here with
    // EEXIST while the first one's group exists. The group is recorded only once made, which keeps
    // the destructor off one that was there before.
    if (::mkdir(cg.c_str(), 0755) != 0) return fail(errnoText("mkdir " + cg));
    m->cgroups_.push_back(cg);
  }

  // unshare makes systemd-nspawn the first process of a PID namespace of its own: when it ends,
  // however it ends, the kernel ends the whole machine. unshare in turn ends with this process.
  const std::vector<std::string> argv = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child=SIGKILL",
                                         "systemd-nspawn", "--directory=" + m->merged_, "--boot", "--register=no",
                                         "--keep-unit", "--console=pipe", "--link-journal=no"};
  // The argument and path lists are built before the fork, so the child has nothing to allocate.
  // The pointers reach into argv, which must stay unchanged until execv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> procs;
  for (const auto& cg : m->cgroups_) procs.push_back(cg + "/cgroup.procs");
  const std::string console = m->dir_ + "/console.log";
  const pid_t parent = ::getpid();
  // The death signal set in the child follows the thread that forks, not the whole process: call
  // Boot from a thread that lives as long as the machine.
  m->launcher_ = ::fork();
  if (m->launcher_ < 0) return fail(errnoText("fork"));
  if (m->launcher_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent pid
    // shows that case.
    if (::getppid() != parent) _exit(127);
    for (const auto& p : procs) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      // "0" stands for the writing process itself. The move comes before execv, so that
      // systemd-nspawn already starts inside the group.
      if (fd < 0 || ::write(fd, "0", 1) != 1) _exit(126);
      ::close(fd);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(args[0], args.data());
    _exit(127);
  }

  const auto deadline = Clock::now() + kBootLimit;
  std::string state;
  for (;;) {
    // The only failure with cannot_boot set, which makes the tests skip instead of fail. The
    // console is read before m's destructor removes its folder.
    if (!m->launcherRunning()) return std::unexpected(BootFailure{true, m->consoleTail()});
    if (m->init_ < 0) {
      for (pid_t nspawn : childrenOf(m->launcher_)) {
        // The name filter passes over a child that is not, or not yet, systemd; the next round
        // looks again.
        auto inits = childrenOf(nspawn, "systemd");
        if (!inits.empty()) m->init_ = inits.front();
      }
    } else {
      // Only the printed word counts, not the exit status. The short limit keeps one stuck call
      // from using up the boot time.
      state = trimmed(m->Sh("systemctl is-system-running", 10s).output);
      if (state == "running") return m;
      // Booting is over but some unit failed; waiting longer would not help, so the failed units
      // go into the message.
      if (state == "degraded") {
        return fail("the machine booted degraded: " + m->Sh("systemctl --failed --no-legend --no-pager").output);
      }
    }
    if (Clock::now() > deadline) {
      return fail("the machine did not finish booting in " + std::to_string(kBootLimit.count()) + " s (" + state +
                  "); its console: " + m->consoleTail());
    }
    std::this_thread::sleep_for(200ms);
  }
}

Machine::~Machine() {
  if (launcher_ > 0 && launcherRunning()) {
    // Without a known init no signal is sent, and the loop below waits for the launcher to end or
    // the limit to pass.
    if (init_ > 0) ::kill(init_, SIGRTMIN + 4);  // systemd's poweroff
    const auto deadline = Clock::now() + kPowerOffLimit;
    while (launcherRunning() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    if (launcherRunning()) {
      std::fprintf(stderr, "machine: no poweroff in %lld s; killed\n", static_cast<long long>(kPowerOffLimit.count()));
      ::kill(launcher_, SIGKILL);
      ::waitpid(launcher_, &launcher_status_, 0);
    }
  }
  // Killed processes may take a moment to leave their groups, and rmdir refuses a group that still
  // holds one.
  for (const auto& cg : cgroups_) {
    const auto deadline = Clock::now() + 10s;
    while (!cgroupEmpty(cg) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    if (!removeCgroup(cg)) std::fprintf(stderr, "machine: cannot remove %s: %s\n", cg.c_str(), std::strerror(errno));
  }
  if (overlay_mounted_) ::umount2(merged_.c_str(), MNT_DETACH);
  if (run_mounted_) ::umount2("/run", MNT_DETACH);
  if (dir_.empty()) return;
  // Any value, even an empty one, keeps the folder; processes, cgroups and mounts are dealt with
  // by then.
  if (std::getenv("TA_E2E_KEEP") != nullptr) {
    std::fprintf(stderr, "kept %s\n", dir_.c_str());
    return;
  }
  // Never through a mount: only a root on the folder's own file system is removed.
  struct stat inner {}, outer {};
  // A mounted overlay reports another device than the folder around it. When either stat fails the
  // folder stays too.
  if (::stat(merged_.c_str(), &inner) != 0 || ::stat(dir_.c_str(), &outer) != 0 || inner.st_dev != outer.st_dev) {
    std::fprintf(stderr, "machine: %s is still mounted; %s stays\n", merged_.c_str(), dir_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Needs init_ to be set. At the limit timeout sends TERM, and KILL five seconds later; Quote
// carries the script through the outer shell as one word.
Outcome Machine::Sh(const std::string& script, std::chrono::seconds limit) const {
  return packagingtest::Sh("timeout -k 5 " + std::to_string(limit.count()) + " nsenter -t " + std::to_string(init_) +
                           " -a -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8"
                           " DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= /bin/sh -c " +
                           Quote(script));
}

std::string Machine::consoleTail() const {
  std::istringstream in(slurp(dir_ + "/console.log"));
  std::string last;
  for (std::string line; std::getline(in, line);)
    if (!trimmed(line).empty()) last = trimmed(line);
  return last.empty() ? "systemd-nspawn printed nothing" : last;
}

// A launcher_status_ of -1 means not yet reaped. Once reaped, the pid may belong to another
// process, so it is not waited for again.
bool Machine::launcherRunning() {
  if (launcher_ <= 0 || launcher_status_ != -1) return false;
  int st = 0;
  if (::waitpid(launcher_, &st, WNOHANG) == launcher_) {
    launcher_status_ = st;
    return false;
  }
  return true;
}

}  // namespace packagingtest
