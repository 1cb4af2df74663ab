/*
 * Turns the argument list into BenchOptions in one pass from left to right. Switches set a field
 * at once, while flags with a value take the next argument through a small lambda that moves the
 * index on. The first mistake ends the parse with a reason in `error`. Scenario names are only
 * split and expanded here; whether they exist is checked later, against the table in use.
 */
#include "bench/driver/options.hpp"

#include <cstdlib>

namespace quorvane::bench {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this file. The defaults named in the text are repeated by
// hand from BenchOptions and from the run count chosen in main, so change them together.
const char* const usageText =
    "Usage: quorvane-bench [flags]\n"
    "\n"
    "Runs the real client against a load-generating tunnel service and a local HTTP\n"
    "server, and the same load straight to that server, and prints the comparison;\n"
    "then the real relay and client end to end, loaded by wrk and curl.\n"
    "\n"
    "  --client PATH      client binary (default build/release/cli/quorvane)\n"
    "  --client-log PATH  where the client's standard error goes (default /dev/null)\n"
    "  --relay PATH       relay binary (default build/release/relay/quorvane-relay)\n"
    "  --relay-log PATH   where the relay's standard error goes (default /dev/null)\n"
    "  --scenario LIST    comma-separated: small,echo-1MiB,echo-1MiB-whole,big,fanout,\n"
    "                     fanout-1MiB,idle,relay-small,relay-echo-1MiB,relay-big,\n"
    "                     relay-tunnels (default all; \"relay\": the four relay-...)\n"
    "  --runs N           runs per mode and scenario, alternating tunnel/direct (default 3)\n"
    "  --scale F          multiply the request counts by F (e.g. 0.1)\n"
    "  --quick            a smoke run of a few seconds: small counts and bodies, one run\n"
    "  --no-pin           do not pin the client and the load side to separate cores\n"
    "  --whole-frames     the service sends each message as one frame (default: 4 KiB frames)\n"
    "  --syscalls         instead of the scenarios above, count the client's system calls\n"
    "                     per MiB of body in each direction (upload-1MiB, download-1MiB),\n"
    "                     with strace attached during the load\n"
    "  -h, --help         this text\n";

namespace {

// Empty items are dropped: "small,,big," gives "small" and "big". The last item ends at the end of
// the string, and `from` then becomes size + 1, which stops the loop.
std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  std::size_t from = 0;
  while (from <= list.size()) {
    std::size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    if (comma > from) items.push_back(list.substr(from, comma - from));
    from = comma + 1;
  }
  return items;
}

}  // namespace

std::optional<BenchOptions> parseOptions(const std::vector<std::string>& arguments, std::string& error) {
  BenchOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    // Taking the value moves `i`, so the loop goes on after it. `flag` stays bound to the earlier
    // element, which is why the comparisons after the call still see the flag's name.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= arguments.size()) {
        error = "flag needs a value: " + flag;
        return std::nullopt;
      }
      return arguments[++i];
    };
    if (flag == "-h" || flag == "--help") {
      // Parsing goes on after this, so a mistake later on the line is still reported instead of
      // the help.
      options.help = true;
    } else if (flag == "--quick") {
      options.quick = true;
    } else if (flag == "--no-pin") {
      options.pin = false;
    } else if (flag == "--whole-frames") {
      options.wholeFrames = true;
    } else if (flag == "--syscalls") {
      options.syscalls = true;
    } else if (flag == "--client" || flag == "--client-log" || flag == "--relay" || flag == "--relay-log" ||
               flag == "--scenario" || flag == "--runs" || flag == "--scale") {
      auto text = value();
      if (!text) return std::nullopt;
      if (flag == "--client") {
        options.clientBinary = *text;
      } else if (flag == "--client-log") {
        options.clientLog = *text;
      } else if (flag == "--relay") {
        options.relayBinary = *text;
      } else if (flag == "--relay-log") {
        options.relayLog = *text;
      } else if (flag == "--scenario") {
        // Repeated --scenario flags add up, while for the other flags with a value the last one
        // wins. The short names "relay" and "echo" are replaced here, so later code sees full
        // names only.
        for (auto& name : splitList(*text)) {
          if (name == "relay") {
            for (const char* each : {"relay-small", "relay-echo-1MiB", "relay-big", "relay-tunnels"})
              options.scenarios.emplace_back(each);
            continue;
          }
          options.scenarios.push_back(name == "echo" ? "echo-1MiB" : name);
        }
      } else if (flag == "--runs") {
        char* end = nullptr;
        long runs = std::strtol(text->c_str(), &end, 10);
        // An empty value parses as 0 and fails the lower bound; "3x" stops at the x and fails the
        // first test.
        if (*end != '\0' || runs < 1 || runs > 50) {
          error = "--runs wants a whole number from 1 to 50";
          return std::nullopt;
        }
        options.runs = static_cast<int>(runs);
      } else {
        char* end = nullptr;
        double scale = std::strtod(text->c_str(), &end);
        // Written as !(scale > 0) so that "nan", which strtod accepts, is refused too.
        if (*end != '\0' || !(scale > 0) || scale > 10) {
          error = "--scale wants a number above 0 and at most 10";
          return std::nullopt;
        }
        options.scale = scale;
      }
    } else {
      error = "unknown flag: " + flag;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace quorvane::bench
