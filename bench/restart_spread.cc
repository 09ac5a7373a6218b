// Restart spread: 10,000 agents ended together by a shared outage, restarted by systemd for ten
// cycles while the outage lasts. Prints the peak number of restarts in any one second (each
// restart is a credential tool run, a StartTLS bind and a walk of the directory) with the
// unit's fixed delay alone and with its random extra pause, for two kinds of outage.
//
// The delays come from the shipped unit: RestartSec= and the range of the ExecStopPost= pause.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kAgents = 10'000;
constexpr int kCycles = 10;

struct UnitDelays {
  double restartSec = 0;
  double spreadMax = 0;
};

UnitDelays readUnit(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string unit = ss.str();
  std::smatch m;
  UnitDelays d;
  if (std::regex_search(unit, m, std::regex(R"(\nRestartSec=(\d+)min\n)"))) d.restartSec = 60.0 * std::stoi(m[1]);
  if (std::regex_search(unit, m, std::regex(R"(\nExecStopPost=.*shuf -i 0-(\d+))"))) d.spreadMax = std::stoi(m[1]);
  if (d.restartSec == 0 || d.spreadMax == 0) {
    std::fprintf(stderr, "restart_spread: cannot read RestartSec= and the ExecStopPost= pause from %s\n", path.c_str());
    std::exit(1);
  }
  return d;
}

// What one agent does from its start to its exit during the outage.
struct Outage {
  const char* name;
  double runSeconds;  // start to exit 32
};

// Starts of every agent for each cycle, then the busiest second of each cycle.
std::vector<int> peaksPerCycle(const Outage& outage, const UnitDelays& unit, bool spread, std::mt19937_64& rng) {
  // A failed LDAP connect or HTTPS request takes a few to some tens of milliseconds; that alone
  // barely separates agents that started in the same second.
  std::uniform_real_distribution<double> attemptJitter(0.0, 0.05);
  std::uniform_real_distribution<double> pause(0.0, unit.spreadMax);
  std::vector<double> start(kAgents, 0.0);  // all ended by the outage at t = 0, restarted together
  for (double& s : start) s = unit.restartSec + (spread ? pause(rng) : 0.0);

  std::vector<int> peaks;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::map<long, int> perSecond;
    for (double s : start) ++perSecond[static_cast<long>(s)];
    int peak = 0;
    for (const auto& [second, n] : perSecond) peak = std::max(peak, n);
    peaks.push_back(peak);
    for (double& s : start) s += outage.runSeconds + attemptJitter(rng) + unit.restartSec + (spread ? pause(rng) : 0.0);
  }
  return peaks;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string unitPath = argc > 1 ? argv[1] : TA_UNIT_FILE;
  const UnitDelays unit = readUnit(unitPath);
  const Outage outages[] = {
      // Two discovery attempts with their pauses of 120 and 240 s, then exit 32.
      {"directory down", 360.0},
      // Discovery works; registration fails within seconds, then exit 32.
      {"telemetry server down", 2.0},
  };
  std::mt19937_64 rng(20261215);

  std::printf("%d agents, %d restart cycles; RestartSec %.0f s, extra pause 0-%.0f s after status 1 or 32\n\n", kAgents,
              kCycles, unit.restartSec, unit.spreadMax);
  std::printf("| outage | restart delay | peak restarts/s, cycles 1-%d | peak over all cycles |\n", kCycles);
  std::printf("|---|---|---|---|\n");
  for (const auto& outage : outages) {
    for (bool spread : {false, true}) {
      auto peaks = peaksPerCycle(outage, unit, spread, rng);
      std::string list;
      for (int p : peaks) list += (list.empty() ? "" : ", ") + std::to_string(p);
      std::printf("| %s | %s | %s | %d |\n", outage.name, spread ? "2 min + random 0-2 min" : "2 min fixed", list.c_str(),
                  *std::max_element(peaks.begin(), peaks.end()));
    }
  }
}
