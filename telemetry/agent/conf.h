#pragma once
// The telemetry configuration file (opt-in answer and server GUID) and the agent port file, as
// the daemon telemetry-agent keeps them.

#include <mutex>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/random/random.h"
#include "telemetry/rpc/records.h"

namespace telemetry::agent {

// The telemetry configuration file.
struct TelemetryConf {
  std::string OptIn;  // "opt-in"
  std::string GUID;   // "guid"
};

inline constexpr const char* kTelemetryConfPath = "/etc/opt/ostrel/telemetry/config/telemetry.json";
inline constexpr const char* kAgentPortFilePath = "/etc/opt/ostrel/coreagent/.configipc.conf";

// Every write of the telemetry configuration file, and every read-modify-write of it, holds this
// lock, so concurrent writers never mix and no update is lost.
std::mutex& TelemetryConfLock();

// "{OptIn:… GUID:…}", the record with its field names.
[[nodiscard]] std::string FormatPlusV(const TelemetryConf& conf);
// "{Asi:{AgtPort:…}}".
[[nodiscard]] std::string FormatPlusV(const AgtQorInfo& info);

// The file's bytes for a record: one member per line, one space of indentation.
[[nodiscard]] std::string EncodeTelemetryConf(const TelemetryConf& conf);
// Decodes into `conf`, which shows what was decoded even when an error is returned.
[[nodiscard]] platform::Status DecodeTelemetryConf(std::string_view text, TelemetryConf& conf);
// Replaces the file with the record's encoding; logs nothing. The caller holds TelemetryConfLock().
[[nodiscard]] platform::Status WriteTelemetryConfLocked(const TelemetryConf& conf, const std::string& path);

// Removes what writers of the file killed before their rename left in its folder (only files named
// as the writer names them) and logs each one; a failure is logged and changes nothing else.
// Start-up calls it before the file's first write.
void RemoveTelemetryConfLeftovers(const std::string& path = kTelemetryConfPath);

[[nodiscard]] platform::Status readTelemetryConf(TelemetryConf& record, const std::string& path = kTelemetryConfPath);
[[nodiscard]] platform::Status GenerateAndStoreServerGUID(
    TelemetryConf& record, const std::string& path = kTelemetryConfPath,
    const platform::random::Source& random = platform::random::SystemRandom);
[[nodiscard]] platform::Status UpdateOptinConfigInfo(const std::string& guid, const std::string& opt_in,
                                                     const std::string& path = kTelemetryConfPath);
[[nodiscard]] platform::Result<std::string> readConfigFile(const std::string& path = kAgentPortFilePath);

}  // namespace telemetry::agent
