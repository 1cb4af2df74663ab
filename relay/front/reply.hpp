#pragma once
// What one HTTP caller gets back: its client's response, an inspector's answer, or
// the relay's own error. The tunnel, the inspector and the front all make them; the
// front writes them.
#include <memory>
#include <string>
#include <string_view>

#include "core/byte_buffer.hpp"
#include "relay/state/budget.hpp"
#include "relay/state/history.hpp"
#include "relay/tunnel/extensions.hpp"

namespace quorvane::relay {

struct Reply {
  unsigned status = 502;
  FieldList headers;
  std::string body;
  // The body's share of the memory budget, held until the caller has it.
  std::shared_ptr<BudgetShare> held;
  // Why the relay answered itself; empty for the client's response.
  std::string error;
  // When set, the body instead of `body`: bytes the answer shares with a stored exchange.
  SharedBytes sharedBody;
  // The tunnel extensions its exchange went with; none for the plain format.
  TunnelExtensions extensions;
};

// The body to write and to keep: the shared bytes, which the reply's own text becomes
// when it has none.
const SharedBytes& sharedBodyOf(Reply& answer);

// A JSON error reply: {"error":"<message>"} with content-type application/json.
Reply errorReply(unsigned status, std::string_view message);

}  // namespace quorvane::relay
