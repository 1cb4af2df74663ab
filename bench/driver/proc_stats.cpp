/*
 * Reads CPU time and memory from /proc and getrusage and converts them to seconds and MiB. The CPU
 * figures are running totals, so the cost of a run is the difference between two readings. No
 * state is kept between calls.
 */
#include "bench/driver/proc_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quorvane::bench {

namespace {

std::optional<double> cpuFromStat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields follow the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 1 ..." the text after the last ')' is " S 1 ...", so the first word read is
  // field 3 whatever the name holds.
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) comes first; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  if (!fields) return std::nullopt;
  // The kernel counts in clock ticks: at 100 per second, 200 + 50 ticks are 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

std::optional<ProcessSample> sampleProcess(pid_t pid) {
  auto cpu = cpuFromStat(pid);
  if (!cpu) return std::nullopt;
  ProcessSample sample;
  sample.cpuSeconds = *cpu;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool sawPeak = false;
  while (std::getline(status, line)) {
    // stod skips the blanks and stops before the unit: "VmHWM:   2048 kB" gives 2.0 MiB.
    auto kibibytes = [&line] { return std::stod(line.substr(line.find(':') + 1)) / 1024.0; };
    if (line.rfind("VmHWM:", 0) == 0) {
      sample.peakRssMiB = kibibytes();
      sawPeak = true;
    } else if (line.rfind("VmRSS:", 0) == 0) {
      sample.rssMiB = kibibytes();
    }
  }
  if (!sawPeak) return std::nullopt;  // a zombie has no memory lines left
  return sample;
}

// Covers all threads of the driver but not its children.
double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double machineBusySeconds() {
  std::ifstream file("/proc/stat");
  std::string label;
  file >> label;
  if (label != "cpu") return 0;
  // user nice system idle iowait irq softirq steal: everything but idle and iowait.
  unsigned long long value = 0, busy = 0;
  // Stops after eight fields because the guest times that follow are already contained in user and
  // nice.
  for (int field = 0; field < 8 && file >> value; ++field)
    if (field != 3 && field != 4) busy += value;
  return static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double coresBusySeconds(const std::vector<int>& cores) {
  if (cores.empty()) return machineBusySeconds();
  std::ifstream file("/proc/stat");
  std::string line;
  unsigned long long busy = 0;
  while (std::getline(file, line)) {
    // Skips the total line, "cpu" followed by a blank, and keeps "cpu0", "cpu1" and so on. Without
    // this the total would be read as a core's line.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int core = -1;
    fields >> core;
    bool wanted = false;
    // A core listed twice is still added once, since each line of the file is matched against the
    // whole list.
    for (int each : cores) wanted = wanted || each == core;
    if (!wanted) continue;
    unsigned long long value = 0;
    for (int field = 0; field < 8 && fields >> value; ++field)
      if (field != 3 && field != 4) busy += value;
  }
  return static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A child counts only once it has been waited for; one still running adds nothing.
double reapedChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace quorvane::bench
