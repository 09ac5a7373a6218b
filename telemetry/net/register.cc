/*
 * Registers the agent with the telemetry server by an HTTPS POST and returns the opt-in value from
 * the JSON answer. It reads the process-wide client, DNS name and GUID, which must be set before
 * the call. The checks on client and address come first; then a loop sends the same record until
 * an answer is final or the retries run out. Failures are logged here and also returned.
 */
#include "telemetry/net/register.h"

#include <fmt/format.h>

#include <thread>

#include "platform/https/client.h"
#include "platform/log/log.h"
#include "telemetry/net/globals.h"
#include "telemetry/shared/model/register_agent.h"

namespace telemetry::net {

static_assert(kRegisterTryLimit == platform::https::kDefaultTimeout,
              "the helper's client keeps the HTTPS client's timeout, which the registration policy counts on");

namespace {

constexpr const char* kScheme = "https://";
constexpr const char* kContentType = "application/json";

bool retriableStatus(long status) { return status == 503 || status == 504; }

// The address comes from the directory; it may name a host and a port, nothing that would move
// the request elsewhere on that host or to another one.
platform::Status checkAddress(const std::string& addr) {
  // A colon stays allowed for the port. An "@" would make "a@b" name host b, and a "/", "?" or "#"
  // would end the host early and change the path.
  if (addr.find_first_of("/?#@\\") != std::string::npos) {
    return platform::fail(fmt::format("invalid telemetry server address \"{}\"", addr), platform::https::Errc::InvalidURL);
  }
  return {};
}

}  // namespace

platform::Result<std::string> RegisterWithTelemetryServer(const std::string& addr, const std::string& port,
                                                          const RegisterOptions& options) {
  const std::string name = GetServerName(options.vtqConfPath);
  const std::string url = fmt::format("{}{}{}", kScheme, addr, kRegisterPath);
  const model::RegisterAgentReq record{name, serverDNSName + ":" + port, serverGUID};

  // Used when no answer was obtained: logs the URL and hands the error on unchanged, so its kind
  // survives.
  auto sendFailed = [&](const platform::Error& err) -> platform::Result<std::string> {
    platform::log::Printf("Error sending request to TCV, URI: {}, err: {}", url, err.text());
    return platform::fail(err);
  };
  std::shared_ptr<platform::https::Client> client = telemetryClient;
  if (!client) return sendFailed(platform::Error(kErrNoClientText, Errc::NoClient));
  // Must precede ValidateURL, since an address such as "host/x" can still form a well-formed URL.
  if (auto ok = checkAddress(addr); !ok) return sendFailed(ok.error());
  if (auto ok = platform::https::ValidateURL(url); !ok) return sendFailed(ok.error());

  // One count serves both kinds of retry, so repeats after a missing answer also use up those left
  // for a busy server.
  int retries = 0;
  while (true) {
    platform::https::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", kContentType}};
    request.body = model::Marshal(record);

    auto response = client->Do(request);
    if (!response) {
      // Tested before the increment: a limit of 2 would let counts 0, 1 and 2 repeat, making four
      // tries in all. These repeats follow at once, without a pause.
      if (retries <= kMaxNoAnswerRetries) {
        ++retries;
        continue;
      }
      return sendFailed(response.error());
    }
    // Not retried, unlike a missing answer: the server has already responded to the request.
    if (response->body_error) {
      platform::log::Printf("Error while reading telemetry response for agent {} registration, err: {}", name,
                            response->body_error->text());
      return platform::fail(*response->body_error);
    }
    const long status = response->status;
    if (retriableStatus(status) && retries <= kMaxBusyRetries) {
      // A caller's pause replaces the real sleep.
      if (options.pause) {
        options.pause(kRegisterRetryPause);
      } else {
        std::this_thread::sleep_for(kRegisterRetryPause);
      }
      ++retries;
      continue;
    }
    // A 503 or 504 also lands here once its retries are spent.
    if (status >= 300 && status < 600) {
      platform::log::Printf("Telemetry responded with error while registering agent {}: status code = {}, error = {}\n",
                            name, status, response->body);
      return platform::fail(fmt::format("telemetry server answered the registration with status {}", status));
    }
    model::RegisterAgentResp answer;
    if (auto decoded = model::Unmarshal(response->body, answer); !decoded) {
      platform::log::Printf("Error unmarshalling(JSON) response for agent registration {}", name);
      return platform::fail(decoded.error());
    }
    platform::log::Printf("Registered agent with telemetry server : {}", model::FormatPlusV(record));
    return answer.OptIn;
  }
}

}  // namespace telemetry::net
