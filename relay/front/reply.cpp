#include "relay/front/reply.hpp"

#include "core/json.hpp"

namespace quorvane::relay {

const SharedBytes& sharedBodyOf(Reply& answer) {
  if (!answer.sharedBody) {
    answer.sharedBody = share(ByteBuffer(answer.body));
    std::string().swap(answer.body);
  }
  return answer.sharedBody;
}

Reply errorReply(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  json::appendString(body, message);
  body += "}\n";
  return Reply{.status = status,
               .headers = {{"Content-Type", "application/json"}},
               .body = std::move(body),
               .error = std::string(message)};
}

}  // namespace quorvane::relay
