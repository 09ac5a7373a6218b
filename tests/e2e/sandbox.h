#pragma once
// End-to-end harness: the production binary, unchanged, inside private mount and network
// namespaces, with its fixed folders backed by a temporary tree. Nothing on the host changes.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// main() of an end-to-end test binary: re-runs itself under `unshare --mount --net` (loopback up)
// unless already inside, then runs the tests.
int SandboxMain(int argc, char** argv);
// The same for any program: `body` runs inside the namespaces.
int RunInSandbox(int argc, char** argv, int (*body)(int, char**));

// The agent's fixed folders for one test, backed by a temporary folder and mounted over
// /etc/opt, /var/opt, /opt, /etc/ssl and /etc/hosts. The system trust store is a copy of the
// host's to which tests may add a CA. Unmounted when the object goes.
class AgentRoot {
 public:
  AgentRoot();
  ~AgentRoot();
  AgentRoot(const AgentRoot&) = delete;
  AgentRoot& operator=(const AgentRoot&) = delete;

  [[nodiscard]] const std::string& scratch() const { return scratch_; }  // unmounted space for the test's own files
  void write(const std::string& path, const std::string& content, mode_t mode = 0644) const;
  [[nodiscard]] std::string read(const std::string& path) const;
  void trustSystemWide(const std::string& ca_pem_path) const;
  void addHost(const std::string& name, const std::string& address = "127.0.0.1") const;
  // Keeps the backing folder (logs, files) after the object goes.
  void keep() { keep_ = true; }
  [[nodiscard]] const std::string& folder() const { return dir_; }

 private:
  std::string dir_;
  std::string scratch_;
  std::vector<std::string> mounts_;
  bool keep_ = false;
};

// A child process with standard output and error captured to files.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& capture_dir, const std::string& name);
  ~Process();  // kills a process still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Raw wait status, or -1 when the process still runs after the timeout.
  int wait(std::chrono::milliseconds timeout);
  [[nodiscard]] bool running();
  [[nodiscard]] std::string stdoutText() const;
  [[nodiscard]] std::string stderrText() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

// The daemon as built in this tree.
[[nodiscard]] std::string AgentBinary();

// Log lines of a file without their date and time prefix.
[[nodiscard]] std::vector<std::string> LogLines(const std::string& text);
// Waits until the file holds a line equal to `line` (prefix stripped); true when found.
bool WaitForLogLine(const std::string& path, const std::string& line, std::chrono::milliseconds timeout);

}  // namespace e2e
