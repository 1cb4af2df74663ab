/*
 * Writes the non-numeric side of the tables: the summed reply faults of a set of runs, and a
 * marked line for each thing that went wrong in a run.
 */
#include "bench/driver/run_notes.hpp"

#include <cstddef>

namespace quorvane::bench {

std::string faultsText(const std::vector<RunResult>& runs) {
  if (runs.empty()) return "-";
  std::size_t lost = 0, duplicated = 0, wrong = 0;
  for (const auto& run : runs) {
    lost += run.lost;
    duplicated += run.duplicated;
    wrong += run.wrong;
  }
  return std::to_string(lost) + " / " + std::to_string(duplicated) + " / " + std::to_string(wrong);
}

void printRunNotes(std::ostream& out, const std::vector<RunResult>& runs, const char* mode) {
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& run = runs[i];
    // Runs are numbered from 1 here, and the prefix is repeated because one run can print up to
    // four lines.
    std::string prefix = std::string("  ! ") + mode + " run " + std::to_string(i + 1) + ": ";
    if (!run.failure.empty()) out << prefix << run.failure << "\n";
    if (!run.firstWrong.empty()) out << prefix << "first wrong reply: " << run.firstWrong << "\n";
    if (!run.clientEnd.empty()) out << prefix << "client " << run.clientEnd << "\n";
    if (!run.relayEnd.empty()) out << prefix << "relay " << run.relayEnd << "\n";
  }
}

}  // namespace quorvane::bench
