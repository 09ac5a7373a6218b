/*
 * Defines the three process-wide strings and pointer, empty at start.
 */
#include "telemetry/net/globals.h"

namespace telemetry::net {

std::string serverDNSName;
std::shared_ptr<platform::https::Client> telemetryClient;
std::string serverGUID;

}  // namespace telemetry::net
