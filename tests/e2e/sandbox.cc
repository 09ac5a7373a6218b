/*
 * Re-executes a program inside fresh mount and network namespaces, then gives its tests a
 * throwaway folder tree and child processes to watch. The first pass of RunInSandbox ends in exec;
 * the second finds the environment marker and calls the body. There an AgentRoot must exist before
 * the agent starts, since its bind mounts put the temporary tree at the system paths the agent
 * opens. Process sends its child's output to files, and the log helpers poll such files rather
 * than holding pipes.
 */
#include "tests/e2e/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace e2e {
namespace {

// Set before the exec and inherited through it, so the second pass runs the body instead of
// unsharing again.
constexpr const char* kInsideMarker = "TA_E2E_SANDBOX";

// A file that can't be opened reads as empty, which lets callers poll a log before it exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void bindMount(const std::string& from, const std::string& to) {
  check(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + from + " on " + to);
}

}  // namespace

int SandboxMain(int argc, char** argv) {
  // GoogleTest parses its flags only here, in the second pass; the first passes them on untouched.
  return RunInSandbox(argc, argv, [](int c, char** v) {
    ::testing::InitGoogleTest(&c, v);
    return RUN_ALL_TESTS();
  });
}

int RunInSandbox(int argc, char** argv, int (*body)(int, char**)) {
  if (std::getenv(kInsideMarker) == nullptr) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "end-to-end tests need root for private namespaces\n");
      return 1;
    }
    ::setenv(kInsideMarker, "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--mount"),
                               const_cast<char*>("--net"), const_cast<char*>("--propagation"),
                               const_cast<char*>("private"), const_cast<char*>("--")};
    // Resolved to a real path now, because after the exec /proc/self/exe would name unshare
    // itself.
    std::string self = fs::canonical("/proc/self/exe");
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    std::perror("unshare");
    return 1;
  }
  if (std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "cannot bring loopback up in the test namespace\n");
    return 1;
  }
  return body(argc, argv);
}

AgentRoot::AgentRoot() {
  char tmpl[] = "/tmp/ta_e2e.XXXXXX";
  check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
  dir_ = tmpl;
  scratch_ = dir_ + "/scratch";
  for (auto d : {"scratch", "etc-opt/ostrel/telemetry/config", "etc-opt/ostrel/coreagent", "etc-opt/ostrel/Arvelo/conf",
                 "etc-opt/ostrel/certs", "var-opt/ostrel/log/telemetry", "var-opt/ostrel/telemetry/data",
                 "opt/ostrel/proxymgmt/bin"}) {
    fs::create_directories(dir_ + "/" + d);
  }
  // The trust store starts as the host's; tests add their CA to this copy only.
  fs::copy("/etc/ssl", dir_ + "/etc-ssl", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(dir_ + "/etc-ssl/servercerts");
  std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
  // Mounting comes last: /etc/ssl has to be copied before its own copy covers it.
  for (auto [from, to] : {std::pair{"etc-opt", "/etc/opt"}, {"var-opt", "/var/opt"}, {"opt", "/opt"},
                          {"etc-ssl", "/etc/ssl"}, {"hosts", "/etc/hosts"}}) {
    bindMount(dir_ + "/" + from, to);
    mounts_.push_back(to);
  }
}

AgentRoot::~AgentRoot() {
  // Newest mount first; MNT_DETACH lets the unmount succeed even while a process still has files
  // open there.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  if (keep_) return;  // the owner says where it is
  if (std::getenv("TA_E2E_KEEP") != nullptr) {
    std::fprintf(stderr, "kept %s\n", dir_.c_str());
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void AgentRoot::write(const std::string& path, const std::string& content, mode_t mode) const {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner scope flushes and closes the file before its mode is changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string AgentRoot::read(const std::string& path) const { return slurp(path); }

void AgentRoot::trustSystemWide(const std::string& ca_pem_path) const {
  std::ofstream(dir_ + "/etc-ssl/certs/ca-certificates.crt", std::ios::app) << slurp(ca_pem_path);
}

void AgentRoot::addHost(const std::string& name, const std::string& address) const {
  // Appends in place: the bind mount on /etc/hosts follows this very file, so replacing it by
  // rename would leave the old content visible.
  std::ofstream(dir_ + "/hosts", std::ios::app) << address << " " << name << "\n";
}

Process::Process(const std::vector<std::string>& argv, const std::string& capture_dir, const std::string& name)
    : out_(capture_dir + "/" + name + ".stdout"), err_(capture_dir + "/" + name + ".stderr") {
  pid_ = ::fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);
    // execv does no PATH search, so argv[0] must be a path.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // _exit skips the parent's exit handlers and copied stdio buffers; a failed exec shows up as
    // exit status 127.
    _exit(127);
  }
}

Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

// Also reaps the child. status_ stays -1 until then and afterwards holds the raw status, so an
// exit code of 2 is kept as 512. Once it is set, the pid is not waited for again, as the system
// may have reused it.
bool Process::running() {
  if (status_ != -1) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

// The child is polled before the deadline is checked, so a zero timeout still notices one that has
// ended.
int Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Process::stdoutText() const { return slurp(out_); }
std::string Process::stderrText() const { return slurp(err_); }

std::string AgentBinary() {
  const char* bin = std::getenv("TA_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/telemetry/agent/telemetry-agent";
}

std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Cuts 20 characters: a 25-character line keeps its last 5, one of exactly 20 becomes empty, and
  // a shorter one stays whole.
  for (std::string l; std::getline(in, l);) out.push_back(l.size() >= 20 ? l.substr(20) : l);
  return out;
}

bool WaitForLogLine(const std::string& path, const std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Rereads the whole file each round, so a line caught half written matches on a later pass.
  for (;;) {
    for (const auto& l : LogLines(slurp(path))) {
      if (l == line) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace e2e
