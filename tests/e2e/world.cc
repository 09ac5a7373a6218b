/*
 * Builds the machine an agent is tested on: the constructor writes files through an AgentRoot,
 * StartPeers brings up the directory and the telemetry server, and StartAgent runs the agent
 * against them. The certificates come from a folder that MakePki has to fill beforehand. Names
 * must agree across the pieces: SRV1 and ts.corp.test appear in the certificate command, the host
 * entries and the directory data. Start the peers before the agent, which otherwise pauses for 120
 * seconds after a failed discovery.
 */
#include "tests/e2e/world.h"

#include <sys/wait.h>

#include <cstdlib>

namespace e2e {
namespace https = tafixture::https;
using namespace std::chrono_literals;

namespace {

// LDIF entries end with a blank line, and parents come before children. The mark adds two lines to
// the ou=sales entry, the second holding the DN of TS1, whose networkAddress names ts.corp.test;
// without the mark TS1 still exists but nothing points to it.
std::string corpLdif(bool with_mark) {
  std::string ldif = "dn: o=corp\nobjectClass: organization\no: corp\n\n";
  ldif += "dn: ou=sales,o=corp\nobjectClass: organizationalUnit\n";
  if (with_mark) ldif += "objectClass: telemetryContainer\ntelemetry-server-info: cn=TS1,ou=sales,o=corp\n";
  ldif += "ou: sales\n\n";
  ldif += "dn: cn=TS1,ou=sales,o=corp\nobjectClass: KLBServer\ncn: TS1\nnetworkAddress: 13#ldap://ts.corp.test:389\n\n";
  ldif += "dn: cn=SRV1,ou=sales,o=corp\nobjectClass: KLBServer\ncn: SRV1\n\n";
  return ldif;
}

}  // namespace

std::string MakePki(const std::string& dir) {
  std::string cmd = std::string(TA_MAKE_CERTS) + " " + dir + " SRV1 ts.corp.test srv1.corp.test";
  return std::system(cmd.c_str()) == 0 ? "" : "making the test certificates failed";
}

// Lays out the bytes as the start-up test expects the agent to store them: one-space indents and
// no final newline. Values go in unescaped, so pass text without quotes or backslashes.
std::string ConfBytes(const std::string& opt_in, const std::string& guid) {
  return "{\n \"opt-in\": \"" + opt_in + "\",\n \"guid\": \"" + guid + "\"\n}";
}

World::World(const std::string& pki) : pki_(pki), root_(std::make_unique<AgentRoot>()) {
  root_->trustSystemWide(pki_ + "/ca.pem");
  root_->addHost("SRV1");  // the directory is dialled at the server's own name
  root_->addHost("ts.corp.test");
  root_->write("/etc/opt/ostrel/certs/ca.pem", https::ReadWhole(pki_ + "/ca.pem"));
  root_->write("/etc/ssl/servercerts/servercert.pem", https::ReadWhole(pki_ + "/agent.pem"));
  root_->write("/etc/ssl/servercerts/serverkey.pem", https::ReadWhole(pki_ + "/agent.key"), 0600);
  root_->write("/etc/opt/ostrel/Arvelo/conf/vtq.conf",
               "vtq.server-name=SRV1\nvtq.server-context=OU=sales.O=corp\nbase.tree-name=CORP-TREE\n");
  // The script reads its standard input to the end before it answers, so it waits until the caller
  // closes that side.
  root_->write("/opt/ostrel/proxymgmt/bin/tarnwick",
               "#!/bin/sh\ncat >/dev/null\ncase \"$1\" in\n  username) echo 'cn=admin,o=corp' ;;\n"
               "  password) echo 'secret' ;;\n  *) exit 2 ;;\nesac\n",
               0755);
  root_->write(kConfFile, ConfBytes("no"));
  root_->write(kPortFile, R"({"Asi":{"agtport":"8000"}})");
}

// The agent goes before its peers, and the root last, since its scratch folder holds the
// directory's data.
World::~World() {
  agent_.reset();
  server_.reset();
  slapd_.reset();
  root_.reset();
}

std::string World::StartPeers(bool with_mark, const std::vector<https::Step>& script, const PeerFaults& faults) {
  std::optional<slapd_fixture::Pki> tls;
  if (!faults.no_starttls) tls = slapd_fixture::Pki{pki_ + "/ca.pem", pki_ + "/directory.pem", pki_ + "/directory.key"};
  auto slapd = slapd_fixture::Slapd::Start({.dir = root_->scratch() + "/slapd",
                                            .ports = {389},
                                            .pki = tls,
                                            .databases = {{"o=corp", corpLdif(with_mark)}}});
  if (!slapd) return slapd.error().text();
  slapd_ = std::move(*slapd);
  server_ = std::make_unique<https::HttpsTestServer>(https::ServerOptions{.cert = pki_ + "/telemetry.pem",
                                                                          .key = pki_ + "/telemetry.key",
                                                                          .client_ca = faults.client_ca_file.empty()
                                                                                           ? pki_ + "/ca.pem"
                                                                                           : faults.client_ca_file,
                                                                          .address = "127.0.0.1:19000"});
  if (!server_->running()) return "the telemetry server did not start";
  server_->Script(script);
  return "";
}

void World::StartAgent() {
  agent_.reset();  // one agent at a time: a new one refuses to start while the old holds its lock
  agent_ = std::make_unique<Process>(std::vector<std::string>{AgentBinary()}, root_->scratch(), "agent");
}

std::vector<std::string> World::Log() const { return LogLines(root_->read(kLogFile)); }

World::CallResult World::Run(const std::vector<std::string>& argv, const std::string& name) {
  Process p(argv, root_->scratch(), name);
  int st = p.wait(60s);
  // A program ended by a signal has no exit status; -1 stands for that, outside the 0 to 255 a
  // real status can have.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, p.stdoutText(), p.stderrText()};
}

}  // namespace e2e
