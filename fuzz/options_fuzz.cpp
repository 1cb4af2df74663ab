// The command line from arbitrary bytes: the input, split at NUL bytes, is the
// argument list after the program name. Besides crashes, this checks that the
// reordering only permutes the arguments, that a parse ends in a known status or in
// consistent addresses, and that decimal integers agree with std::from_chars.
// Run with -close_fd_mask=2 to silence the usage text.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/options.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool plainDecimal(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void checkDecimal(const std::string& text) {
  if (!plainDecimal(text)) return;
  std::int64_t expected = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expected);
  quorvane::Result<std::int64_t> parsed = quorvane::parseInteger(text);
  if (error == std::errc::result_out_of_range) {
    check(!parsed && parsed.error() == "value out of range");
  } else {
    check(parsed && *parsed == expected && end == text.data() + text.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"quorvane"};
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (true) {
    std::size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  for (const auto& argument : args) checkDecimal(argument);

  std::vector<std::string> reordered = args;
  quorvane::reorderArgs(reordered);
  check(reordered.size() == args.size() && reordered.front() == args.front());
  check(std::is_permutation(reordered.begin(), reordered.end(), args.begin()));

  auto result = quorvane::parseCommandLine(args);
  if (const int* status = std::get_if<int>(&result)) {
    check(*status == 0 || *status == 1 || *status == 2);
  } else {
    const auto& line = std::get<quorvane::CommandLine>(result);
    check(!line.endpointId.empty());
    std::string scheme = line.secure ? "wss" : "ws";
    check(line.tunnelUrl == scheme + "://" + line.host + "/tunnel/" + line.endpointId);
  }
  return 0;
}
