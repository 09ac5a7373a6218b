#pragma once
// The agent's network steps (client set-up, discovery, registration) run in a helper process,
// telemetry-agent-net, which the daemon starts for each step and waits for. The TLS, directory
// and crypto libraries are loaded there only while a step runs: the daemon itself serves its
// callers for months between port updates and never needs them.
//
// The helper writes its log lines to its standard error, which is the daemon's log output, and
// its outcome to its standard output, one of:
//   "ok\n" VALUE                  the step's value, any bytes;
//   "error DOMAIN KIND\n" TEXT    an error of a kind the daemon may tell apart, by the names of
//                                 its domain and kind ("error kesk AttributeNotFound\n..."); the
//                                 kinds carried are those of kCarriedDomains;
//   "error\n" TEXT                any other error: the daemon gets its text, with no kind.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "telemetry/net/register_policy.h"

namespace telemetry::net {

inline constexpr const char* kNetStepProgram = "telemetry-agent-net";
inline constexpr const char* kNetStepClient = "client";
inline constexpr const char* kNetStepDiscover = "discover";
inline constexpr const char* kNetStepRegister = "register";
inline constexpr const char* kNetStepNoClient = "--no-client";
// Past this the helper is stuck, not slow. The longest step is a registration that runs its
// whole retry policy; the client set-up before it reads a few local files. Discovery waits a
// minute at most on each of the credential tool, StartTLS, bind and each search.
inline constexpr std::chrono::milliseconds kNetStepLimit = kLongestRegistration + std::chrono::minutes(5);
static_assert(kNetStepLimit >= kLongestRegistration);
// The opt-in answer is at most a 1 MiB body.
inline constexpr size_t kNetStepMaxOutput = size_t{2} << 20;

// The domains whose kinds an outcome carries: those the daemon tells apart.
extern const std::span<const platform::ErrorDomain* const> kCarriedDomains;

[[nodiscard]] std::string EncodeOutcome(const platform::Result<std::string>& outcome);
[[nodiscard]] platform::Result<std::string> DecodeOutcome(std::string_view output);
// Whether output is an outcome at all, failed or not: anything else means a broken helper.
[[nodiscard]] bool IsOutcome(std::string_view output);

// The registration's values reach the helper on its standard input, each as its decimal length,
// ":" and its bytes: a directory value may hold any byte, and the GUID stays out of ps.
[[nodiscard]] std::string EncodeFields(const std::vector<std::string>& fields);
[[nodiscard]] platform::Result<std::vector<std::string>> DecodeFields(std::string_view input, size_t count);

// Runs the helper's steps for the daemon. A helper that cannot be started, crashes or answers
// nonsense fails the step with a logged cause.
class NetSteps {
 public:
  explicit NetSteps(std::string helper_path) : helper_(std::move(helper_path)) {}

  // The helper beside this program, at the place the install gives it relative to the daemon.
  [[nodiscard]] static std::string Beside(std::string_view relative_path);

  // Builds the client once to report its set-up; whether one exists decides whether later
  // registrations try at all.
  void SetUpClient();
  [[nodiscard]] platform::Result<std::string> Discover() const;
  // Registers the daemon's server GUID with the server at addr for port and returns the opt-in
  // answer.
  [[nodiscard]] platform::Result<std::string> Register(const std::string& addr, const std::string& port,
                                                       const std::string& guid) const;

 private:
  [[nodiscard]] platform::Result<std::string> run(const std::vector<std::string>& args,
                                                  std::string_view input = {}) const;

  std::string helper_;
  bool has_client_ = false;  // written once by start-up, before the RPC thread starts
};

}  // namespace telemetry::net
