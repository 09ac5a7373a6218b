#pragma once
// `telemetry-agentctl check`: every prerequisite of the agent's start-up, in start-up's order,
// run with the agent's own code and changing nothing.

namespace agentctl {

// Prints one finding per step; returns 0 when none failed, else 1.
[[nodiscard]] int RunCheck(bool json);

}  // namespace agentctl
