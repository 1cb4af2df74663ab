// The proxies' answers from arbitrary bytes: the HTTP CONNECT answer header and the
// SOCKS5 method choice, authentication answer and CONNECT reply. Besides crashes,
// this checks that the header end lies inside the input, that a SOCKS5 reply length
// covers at least its fixed part, and that no refusal text is empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/net/http_connect.hpp"
#include "cli/net/socks5.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::net;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto end = connectAnswerEnd(input);
  if (end) check(*end <= input.size() && *end >= 2);
  auto answer = parseConnectAnswer(end ? input.substr(0, *end) : input);
  if (!answer) check(!answer.error().empty());

  for (bool offeredPassword : {false, true}) {
    auto choice = parseSocksMethodChoice(input, offeredPassword);
    if (choice && *choice) check(offeredPassword);
  }
  auto login = parseSocksPasswordReply(input);
  if (!login) check(!login.error().empty());
  auto length = parseSocksReply(input);
  if (length) check(*length >= 7 && input.size() >= 5);
  return 0;
}
