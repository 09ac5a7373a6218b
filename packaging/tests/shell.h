#pragma once
// Runs the packaging tools the way an operator would, through the shell, and reads back what
// they printed on both streams. Only fixed commands and temporary paths reach the shell.

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace packagingtest {

struct Outcome {
  int status = -1;  // exit status, or -1 when the command did not exit normally
  std::string output;
};

inline Outcome Sh(const std::string& command) {
  Outcome out;
  std::string full = "exec 2>&1; " + command;
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.output.append(buf, n);
  int raw = ::pclose(pipe);
  if (raw != -1 && WIFEXITED(raw)) out.status = WEXITSTATUS(raw);
  return out;
}

// Single quotes for the shell; test paths never hold one, but a stray one must not split a word.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string SourceDir() { return Env("TA_SOURCE_DIR"); }

// Permission bits of path, or -1 when it does not exist.
inline int Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace packagingtest
