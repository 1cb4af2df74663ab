/*
 * Counts the replies of one run and turns them into the figures of a RunResult. sent() stamps a
 * request, the first answered() for its index settles it, and fill() computes the percentiles at
 * the end. sent() and answered() do not check the index, which must be below the constructor's
 * request count.
 */
#include "bench/driver/run_result.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::bench {

namespace {

// Takes the nearest rank: 100 values at 0.99 give lround(98.01), index 98. The vector is a copy
// because nth_element reorders it.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
  std::nth_element(values.begin(), values.begin() + rank, values.end());
  return values[rank];
}

}  // namespace

ReplyTally::ReplyTally(std::size_t requests) : sentAt_(requests), replies_(requests, 0) {
  latencyMs_.reserve(requests);
}

void ReplyTally::sent(std::size_t index) { sent(index, Clock::now()); }

void ReplyTally::sent(std::size_t index, Clock::time_point at) {
  sentAt_[index] = at;
  ++sentCount_;
}

bool ReplyTally::answered(std::size_t index, bool correct, std::size_t bodyBytes, const std::string& whatWasWrong) {
  // A duplicate changes no other count, even if its content is wrong.
  if (replies_[index] != 0) {
    ++duplicated_;
    return false;
  }
  replies_[index] = 1;
  ++answeredCount_;
  bodyBytes_ += bodyBytes;
  latencyMs_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt_[index]).count());
  if (!correct) {
    ++wrong_;
    if (firstWrong_.empty()) firstWrong_ = whatWasWrong;
  }
  return true;
}

void ReplyTally::unknown(const std::string& what) {
  ++wrong_;
  if (firstWrong_.empty()) firstWrong_ = what;
}

void ReplyTally::fill(RunResult& result) const {
  result.requests = sentAt_.size();
  result.answered = answeredCount_;
  // Requests that were never sent count as lost too.
  result.lost = sentAt_.size() - answeredCount_;
  result.duplicated = duplicated_;
  result.wrong = wrong_;
  result.firstWrong = firstWrong_;
  result.bodyMiB = static_cast<double>(bodyBytes_) / (1024.0 * 1024.0);
  result.p50Ms = percentile(latencyMs_, 0.50);
  result.p99Ms = percentile(latencyMs_, 0.99);
}

}  // namespace quorvane::bench
