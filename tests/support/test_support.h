#pragma once
// Small helpers shared by in-process tests: a temporary folder and a capture of log lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace testsupport {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ta_test.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& data) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << data;
  }
  [[nodiscard]] std::string read(const std::string& name) const { return slurp(path_ + "/" + name); }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

// Points the process logger at a file of its own for the life of the object.
class LogCapture {
 public:
  LogCapture() : file_(dir_ / "log") {
    auto out = platform::log::OpenFile(file_);
    if (!out) std::abort();
    platform::log::SetOutput(*out);
  }
  ~LogCapture() { platform::log::SetOutput(nullptr); }
  // Lines without their date and time prefix.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(TempDir::slurp(file_));
    for (std::string l; std::getline(in, l);) out.push_back(l.size() >= 20 ? l.substr(20) : l);
    return out;
  }

 private:
  TempDir dir_;
  std::string file_;
};

}  // namespace testsupport
