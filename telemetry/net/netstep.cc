/*
 * Carries a network step from the daemon to the helper process and its outcome back. NetSteps
 * builds the arguments, and run starts the helper, feeds it the input and decodes what it printed.
 * EncodeOutcome and EncodeFields write the two formats that DecodeOutcome and DecodeFields read,
 * so both ends must change together. SetUpClient has to run before Register, because its result
 * decides whether a registration asks for a client.
 */
#include "telemetry/net/netstep.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <vector>

#include "platform/log/log.h"
#include "platform/process/spawn.h"
#include "telemetry/kesk/errors.h"
#include "telemetry/net/errors.h"

namespace telemetry::net {

namespace {

constexpr std::string_view kOk = "ok\n";
constexpr std::string_view kError = "error";

// The kinds the daemon acts on; every other error it only logs.
constexpr const platform::ErrorDomain* kCarried[] = {
    &kesk::kErrorDomain,  // discovery: no telemetry server is named in the directory
    &kErrorDomain,        // registration without a client
};

// Compares by name, since the names are what crosses the process boundary and what DecodeOutcome
// looks up again.
bool carried(const platform::ErrorKind& kind) {
  for (const platform::ErrorDomain* d : kCarried) {
    if (kind.domainName() == d->name) return true;
  }
  return false;
}

}  // namespace

const std::span<const platform::ErrorDomain* const> kCarriedDomains = kCarried;

std::string EncodeOutcome(const platform::Result<std::string>& outcome) {
  if (outcome) return std::string(kOk) + *outcome;
  const platform::ErrorKind kind = outcome.error().kind();
  std::string head(kError);
  // An error without a kind, or of a domain outside kCarried, keeps the bare head, so only its
  // text reaches the daemon.
  if (kind && carried(kind)) head += " " + std::string(kind.domainName()) + " " + std::string(kind.name());
  return head + "\n" + outcome.error().text();
}

platform::Result<std::string> DecodeOutcome(std::string_view output) {
  if (output.starts_with(kOk)) return std::string(output.substr(kOk.size()));
  // Only the first newline separates head from text, so the error text may itself span lines.
  const size_t eol = output.find('\n');
  if (output.starts_with(kError) && eol != std::string_view::npos) {
    const std::string_view head = output.substr(kError.size(), eol - kError.size());
    const std::string text(output.substr(eol + 1));
    if (head.empty()) return platform::fail(text);
    // For "error kesk AttributeNotFound\n", head is " kesk AttributeNotFound": the search from 1
    // skips the leading space and finds 5, giving the domain "kesk" and the rest as name. A pair
    // that Named does not know ends as unreadable.
    const size_t space = head.find(' ', 1);
    if (head.front() == ' ' && space != std::string_view::npos) {
      const std::string_view domain = head.substr(1, space - 1);
      const std::string_view name = head.substr(space + 1);
      if (auto kind = platform::ErrorKind::Named(kCarried, domain, name)) return platform::fail(text, kind);
    }
  }
  return platform::fail("unreadable outcome from the network step");
}

bool IsOutcome(std::string_view output) {
  return output.starts_with(kOk) || (output.starts_with(kError) && output.find('\n') != std::string_view::npos);
}

std::string EncodeFields(const std::vector<std::string>& fields) {
  std::string out;
  // The length makes separators inside a value harmless: "ab", "" and "c:d" become "2:ab0:3:c:d".
  for (const auto& f : fields) out += std::to_string(f.size()) + ":" + f;
  return out;
}

platform::Result<std::vector<std::string>> DecodeFields(std::string_view input, size_t count) {
  std::vector<std::string> fields;
  while (fields.size() < count) {
    const size_t colon = input.find(':');
    size_t size = 0;
    if (colon == std::string_view::npos) break;
    auto [end, ec] = std::from_chars(input.data(), input.data() + colon, size);
    // The digits must fill everything up to the colon, and the size must fit in what is left. The
    // subtraction cannot wrap, because colon is an index inside input.
    if (ec != std::errc() || end != input.data() + colon || size > input.size() - colon - 1) break;
    fields.emplace_back(input.substr(colon + 1, size));
    input.remove_prefix(colon + 1 + size);
  }
  // Bytes left over after the last field are refused just as missing fields are.
  if (fields.size() != count || !input.empty()) return platform::fail("malformed input fields");
  return fields;
}

std::string NetSteps::Beside(std::string_view relative_path) {
  std::error_code ec;
  // Read once at start-up: a package upgrade later replaces the program under its name.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // From a daemon in /usr/bin, "../lib" gives /usr/lib/telemetry-agent-net.
  return (self.parent_path() / relative_path / kNetStepProgram).lexically_normal().string();
}

platform::Result<std::string> NetSteps::run(const std::vector<std::string>& args, std::string_view input) const {
  // Held for the run, so a port update's log re-open cannot close it under the helper.
  std::shared_ptr<platform::log::Output> log = platform::log::CurrentOutput();
  platform::process::RunOptions options;
  options.stdin_data = input;
  options.time_limit = kNetStepLimit;
  options.max_output = kNetStepMaxOutput;
  options.stderr_fd = log ? log->fd() : STDERR_FILENO;
  auto output = platform::process::Run(helper_, args, options);
  if (!output) {
    platform::log::Printf("Cannot run the network step {}: {}", args.front(), output.error().text());
    return platform::fail(output.error());
  }
  auto outcome = DecodeOutcome(*output);
  // DecodeOutcome fails both for an error the helper reported and for unreadable output; only the
  // latter is logged here.
  if (!IsOutcome(*output)) {
    platform::log::Printf("Cannot run the network step {}: {}", args.front(), outcome.error().text());
  }
  return outcome;
}

// Any failure counts as no client, including a helper that could not be started.
void NetSteps::SetUpClient() { has_client_ = run({kNetStepClient}).has_value(); }

platform::Result<std::string> NetSteps::Discover() const { return run({kNetStepDiscover}); }

platform::Result<std::string> NetSteps::Register(const std::string& addr, const std::string& port,
                                                 const std::string& guid) const {
  std::vector<std::string> args{kNetStepRegister};
  // With this argument the helper skips building a client, and the registration comes back as the
  // NoClient error.
  if (!has_client_) args.emplace_back(kNetStepNoClient);
  return run(args, EncodeFields({addr, port, guid}));
}

}  // namespace telemetry::net
