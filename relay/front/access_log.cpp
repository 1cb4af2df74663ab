/*
 * Builds one log entry for a forwarded request or an owner's action, as a text line and as named
 * fields holding the same facts, and hands it to logEvent. Ids, methods, paths, errors and user
 * agents go through loggedValue before they enter either form. The caller's address is written by
 * two helpers, one for the text and one for the fields.
 */
#include "relay/front/access_log.hpp"

#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "relay/front/logged_value.hpp"

namespace quorvane::relay {
namespace {

// "203.0.113.7 via 127.0.0.1:40312" behind a trusted proxy, else "127.0.0.1:40312".
std::string shownCaller(const CallerAddress& caller) {
  return caller.forwarded ? caller.address + " via " + caller.peer : caller.peer;
}

void addCaller(std::vector<LogField>& fields, const CallerAddress& caller, std::optional<std::string_view> userAgent) {
  fields.push_back({"caller", caller.address});
  fields.push_back({"peer", caller.peer});
  if (userAgent) fields.push_back({"userAgent", loggedValue(*userAgent)});
}

struct ActionNames {
  std::string_view member;  // the JSON "action"
  std::string_view words;   // the text line's, before the exchange's number
};

// Without a default label, a compiler that warns about unhandled enumerators points here when an
// action is added. Replay leaves the switch, so the function ends in a return on every path.
ActionNames namesOf(OwnerAction action) {
  switch (action) {
    case OwnerAction::view: return {"view", "viewed exchange"};
    case OwnerAction::viewPage: return {"viewPage", "opened the page of exchange"};
    case OwnerAction::downloadRequestBody: return {"downloadRequestBody", "downloaded the request body of exchange"};
    case OwnerAction::downloadResponseBody: return {"downloadResponseBody", "downloaded the response body of exchange"};
    case OwnerAction::replay: break;
  }
  return {"replay", "replayed exchange"};
}

}  // namespace

void logForwarded(const ForwardedRequest& request) {
  std::string ingestId = loggedValue(request.ingestId);
  std::string method = loggedValue(request.method);
  std::string path = loggedValue(request.path);
  std::string error = loggedValue(request.error);
  // The parenthesis stays open here, so that an error can follow the byte counts inside it: "(30
  // ms, 15 bytes in, 0 out; no response)".
  std::string message = ingestId + " " + method + " " + path + " → " + std::to_string(request.status) + " (" +
                        std::to_string(request.took.count()) + " ms, " + std::to_string(request.bytesIn) +
                        " bytes in, " + std::to_string(request.bytesOut) + " out";
  if (!error.empty()) message.append("; ").append(error);
  message.append(") from ").append(shownCaller(request.caller));
  // Quoted, with quotes and control bytes escaped: a user agent may hold spaces.
  if (request.userAgent) message.append(" ").append(quoted(loggedValue(*request.userAgent)));
  if (request.callerClosed) message += "; the caller had closed its connection";
  // Members only for the JSON style: a busy relay writes one such line per request.
  if (logStyle() != LogStyle::utcJson) {
    logEvent(message);
    return;
  }

  // The strings are moved into the fields, so the text line has to be complete before this point.
  std::vector<LogField> fields{
      {"event", std::string("request")},
      {"ingestId", std::move(ingestId)},
      {"method", std::move(method)},
      {"path", std::move(path)},
      {"status", std::uint64_t{request.status}},
      {"durationMs", static_cast<std::uint64_t>(request.took.count())},
      {"bytesIn", request.bytesIn},
      {"bytesOut", request.bytesOut},
  };
  addCaller(fields, request.caller, request.userAgent);
  fields.push_back({"callerClosed", request.callerClosed});
  if (!error.empty()) fields.push_back({"error", std::move(error)});
  logEvent(message, fields);
}

// The fields are built whatever the log style is, unlike for a forwarded request.
void logOwnerAction(const OwnerActionDone& done) {
  ActionNames names = namesOf(done.action);
  std::string ingestId = loggedValue(done.ingestId);
  std::string message = ingestId + " " + std::string(names.words) + " " + std::to_string(done.exchange) + " for " +
                        shownCaller(done.caller) + " → " + std::to_string(done.status);
  std::vector<LogField> fields{
      {"event", std::string("inspector")}, {"action", std::string(names.member)},  {"ingestId", std::move(ingestId)},
      {"exchange", done.exchange},         {"status", std::uint64_t{done.status}},
  };
  addCaller(fields, done.caller, done.userAgent);
  logEvent(message, fields);
}

}  // namespace quorvane::relay
