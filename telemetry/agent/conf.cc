/*
 * Reads and writes small JSON files through records. The read functions take no lock, while
 * start-up's writes go through storeTelemetryConf, which holds TelemetryConfLock() around the
 * replacement. A caller that must read, change and write as one step, as TelemetryOptIn does,
 * takes the lock itself and uses DecodeTelemetryConf and WriteTelemetryConfLocked directly.
 */
#include "telemetry/agent/conf.h"

#include <array>

#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace telemetry::agent {

namespace json = platform::json;
namespace plog = platform::log;
using platform::Status;

// Decoder errors name the records with their package, as the platform's decoder does.
constexpr std::string_view kTelemetryConfType = "main.TelemetryConf";
constexpr std::string_view kAgtQorInfoType = "main.AgtQorInfo";
constexpr std::string_view kAgtSpecInfoType = "main.AgtSpecInfo";

// The mutex is built on the first call, which the language makes thread-safe. It is not recursive:
// a thread holding it must not call RemoveTelemetryConfLeftovers, GenerateAndStoreServerGUID or
// UpdateOptinConfigInfo, which lock it again.
std::mutex& TelemetryConfLock() {
  static std::mutex mu;
  return mu;
}

std::string FormatPlusV(const TelemetryConf& conf) { return "{OptIn:" + conf.OptIn + " GUID:" + conf.GUID + "}"; }

std::string FormatPlusV(const AgtQorInfo& info) { return "{Asi:{AgtPort:" + info.Asi.AgtPort + "}}"; }

std::string EncodeTelemetryConf(const TelemetryConf& conf) {
  std::string out = "{\n \"opt-in\": ";
  json::AppendQuoted(out, conf.OptIn);
  out += ",\n \"guid\": ";
  json::AppendQuoted(out, conf.GUID);
  out += "\n}";
  return out;
}

Status DecodeTelemetryConf(std::string_view text, TelemetryConf& conf) {
  const std::array fields{json::StringField("opt-in", conf.OptIn), json::StringField("guid", conf.GUID)};
  return json::Unmarshal(text, kTelemetryConfType, fields);
}

Status WriteTelemetryConfLocked(const TelemetryConf& conf, const std::string& path) {
  return platform::files::ReplaceFile(path, EncodeTelemetryConf(conf), 0644);
}

namespace {

// Start-up's writes. Encoding plain texts cannot fail, so "Error in Marshal conf data" has no path.
Status storeTelemetryConf(const TelemetryConf& conf, const std::string& path) {
  std::lock_guard lock(TelemetryConfLock());
  if (auto st = WriteTelemetryConfLocked(conf, path); !st) {
    plog::Print("Error in writing the conf file");
    return st;
  }
  return {};
}

}  // namespace

void RemoveTelemetryConfLeftovers(const std::string& path) {
  // With the lock held, no writer in this process is between its temporary file and the rename, so
  // a write in progress cannot lose its file here.
  std::lock_guard lock(TelemetryConfLock());
  auto removed = platform::files::RemoveReplaceLeftovers(path);
  if (!removed) {
    plog::Printf("Error while removing leftover temporary files of {}, err : {}", path, removed.error().text());
    return;
  }
  for (const std::string& leftover : *removed) plog::Printf("Removed leftover temporary file {}", leftover);
}

Status readTelemetryConf(TelemetryConf& record, const std::string& path) {
  auto data = platform::files::ReadFile(path);
  if (!data) {
    plog::Printf("Error in reading the telemetry conf file, err : {}", data.error().text());
    return platform::fail(data.error());
  }
  // Decoded apart from record because a failed decode can leave fresh partly filled; the log line
  // shows that part, and record changes only on success.
  TelemetryConf fresh;
  if (auto st = DecodeTelemetryConf(*data, fresh); !st) {
    plog::Printf("Error in Unmarshalling the data : {}", FormatPlusV(fresh));
    return st;
  }
  record = std::move(fresh);
  return {};
}

Status GenerateAndStoreServerGUID(TelemetryConf& record, const std::string& path,
                                  const platform::random::Source& random) {
  auto guid = platform::random::NewUUIDv4(random);
  if (!guid) {
    plog::Printf("Error in generating the server GUID, err : {}", guid.error().text());
    return platform::fail(guid.error());
  }
  // Set before the write, so a failed write still leaves the new GUID in record. A failed
  // generation returns earlier, with record unchanged.
  record.GUID = *guid;
  return storeTelemetryConf(record, path);
}

Status UpdateOptinConfigInfo(const std::string& guid, const std::string& opt_in, const std::string& path) {
  // The members are in the order OptIn, GUID, the reverse of the parameters; both are strings, so
  // a swap would still compile. The file is not read first, so both values must be given.
  return storeTelemetryConf(TelemetryConf{opt_in, guid}, path);
}

platform::Result<std::string> readConfigFile(const std::string& path) {
  auto data = platform::files::ReadFile(path);
  if (!data) return platform::fail(data.error());
  AgtQorInfo info;
  const std::array asi{json::StringField("agtport", info.Asi.AgtPort)};
  const std::array fields{json::ObjectField("Asi", kAgtSpecInfoType, {asi.begin(), asi.end()})};
  if (auto st = json::Unmarshal(*data, kAgtQorInfoType, fields); !st) return platform::fail(st.error());
  // A port the decoding leaves unset comes back as an empty string, not as an error.
  return info.Asi.AgtPort;
}

}  // namespace telemetry::agent
