#pragma once
// One machine as the agent sees it: its folders, its directory (a real slapd with StartTLS) and
// its telemetry server (HTTPS that checks client certificates). Used inside the test namespaces.

#include <memory>
#include <string>
#include <vector>

#include "https_test_server.h"
#include "tests/e2e/sandbox.h"
#include "tests/fixtures/slapd/slapd_fixture.h"

namespace e2e {

inline constexpr const char* kLogFile = "/var/opt/ostrel/log/telemetry/agent.log";
inline constexpr const char* kConfFile = "/etc/opt/ostrel/telemetry/config/telemetry.json";
inline constexpr const char* kPortFile = "/etc/opt/ostrel/coreagent/.configipc.conf";
inline constexpr const char* kSpoolDir = "/var/opt/ostrel/telemetry/data/";
inline constexpr const char* kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A test CA and the directory's, telemetry server's and agent's certificates, made once.
[[nodiscard]] std::string MakePki(const std::string& dir);

std::string ConfBytes(const std::string& opt_in, const std::string& guid = kGuid);

class World {
 public:
  // Lays out the agent's files: certificates, directory configuration, credential tool,
  // telemetry configuration (opt-in "no", kGuid) and agent port 8000.
  explicit World(const std::string& pki);
  ~World();

  // How the peers differ from a site that works.
  struct PeerFaults {
    bool no_starttls = false;       // the directory refuses StartTLS
    std::string client_ca_file;     // the telemetry server trusts this CA for client certificates
  };
  // Starts the directory (with or without the mark on OU=sales,O=corp) and the telemetry server
  // answering with the script. Returns an error text, empty on success.
  [[nodiscard]] std::string StartPeers(bool with_mark, const std::vector<tafixture::https::Step>& script,
                                       const PeerFaults& faults);
  [[nodiscard]] std::string StartPeers(bool with_mark, const std::vector<tafixture::https::Step>& script) {
    return StartPeers(with_mark, script, PeerFaults{});
  }
  void StartAgent();

  AgentRoot& root() { return *root_; }
  Process& agent() { return *agent_; }
  tafixture::https::HttpsTestServer& server() { return *server_; }
  [[nodiscard]] std::vector<std::string> Log() const;

  struct CallResult {
    int exit_code = -1;
    std::string out;
    std::string err;
  };
  // Runs a program to its end (at most a minute) with its output captured.
  CallResult Run(const std::vector<std::string>& argv, const std::string& name);

 private:
  std::string pki_;
  std::unique_ptr<AgentRoot> root_;
  std::unique_ptr<slapd_fixture::Slapd> slapd_;
  std::unique_ptr<tafixture::https::HttpsTestServer> server_;
  std::unique_ptr<Process> agent_;
};

}  // namespace e2e
