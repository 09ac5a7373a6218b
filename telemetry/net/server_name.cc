/*
 * Scans a configuration file line by line and cuts the server's name out of the first line that
 * holds both the key and an equals sign.
 */
#include "telemetry/net/server_name.h"

#include <optional>
#include <string_view>

#include "platform/files/files.h"
#include "platform/log/log.h"

namespace telemetry::net {
namespace {

constexpr size_t kMaxLine = 65535;
constexpr std::string_view kServerNameKey = "server-name";

}  // namespace

std::string GetServerName(const std::string& path) {
  std::optional<std::string> name;
  auto read = platform::files::ForEachLine(path, kMaxLine, [&](std::string_view line) {
    if (line.find(kServerNameKey) == std::string_view::npos) return true;
    size_t first = line.find('=');
    if (first == std::string_view::npos) return true;
    std::string_view rest = line.substr(first + 1);
    // "vtq.server-name=SRV1=x" gives "SRV1"; without a second "=", find returns npos and substr
    // takes the whole rest.
    name = std::string(rest.substr(0, rest.find('=')));
    return false;
  });
  if (name) return *name;
  if (!read) platform::log::Printf("Failed to get server name, error = {}", read.error().text());
  return {};
}

}  // namespace telemetry::net
