#pragma once
// A figure over repeated runs: its median and its range.
#include <algorithm>
#include <vector>

namespace quorvane::bench {

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
  bool empty = true;
};

inline Spread spreadOf(std::vector<double> values) {
  Spread result;
  if (values.empty()) return result;
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  result.median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  result.min = values.front();
  result.max = values.back();
  result.empty = false;
  return result;
}

}  // namespace quorvane::bench
