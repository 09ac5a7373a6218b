#pragma once
// `telemetry-agentctl status --prometheus`: status's figures in the text format node_exporter's
// textfile collector reads, so fleets alert on a stuck backlog or a downgraded agent. The figures
// come from the lines' JSON members, so the two forms never disagree.

#include <string>
#include <vector>

#include "tools/report.h"

namespace agentctl {

// Every metric's # HELP and # TYPE, then its samples from the findings that carry its figure; a
// figure that is null or absent (the agent down, a file unreadable) has no sample.
[[nodiscard]] std::string PrometheusText(const std::vector<Finding>& findings);

}  // namespace agentctl
