#include "relay/front/request_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <unordered_set>

#include "core/http_fields.hpp"

namespace quorvane::relay {
namespace {

namespace http = boost::beast::http;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The elements of a comma-separated field value, trimmed, empty ones left out.
std::vector<std::string_view> listElements(std::string_view value) {
  // The elements are views into `value`, so the field must outlive them. ", gzip,, chunked" gives
  // "gzip" and "chunked".
  std::vector<std::string_view> elements;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view element = trim(value.substr(0, comma));
    if (!element.empty()) elements.push_back(element);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
  }
  return elements;
}

// uri-host [ ":" port ]: a registered name, an IPv4 address or an IP literal in brackets.
bool isHostValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("-._~!$&'()*+,;=%:[]").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Gathers the codings of all Transfer-Encoding fields in order, so "gzip" and "chunked" in two
// fields count as "gzip, chunked" in one.
Admission checkTransferCodings(const http::request_header<>& head) {
  std::vector<std::string> codings;
  bool present = false;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    present = true;
    for (std::string_view element : listElements(field.value())) {
      std::string_view coding = trim(element.substr(0, element.find(';')));
      codings.push_back(net::asciiLower(coding));
    }
  }
  if (!present) return {};
  if (head.version() < 11) return Refusal{400, "bad request: Transfer-Encoding in an HTTP/1.0 request"};
  // A field that is present but lists nothing is refused here too; it does not count as a request
  // without the field.
  if (codings.empty() || codings.back() != "chunked")
    return Refusal{400, "bad request: the final transfer coding is not chunked"};
  // Looks at the codings before the last one and returns at the first: "chunked, chunked" gets the
  // 400 and "gzip, chunked" the 501, while "chunked" alone never enters the loop.
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i] == "chunked") return Refusal{400, "bad request: chunked is applied more than once"};
    return Refusal{501, "transfer coding not supported: " + codings[i]};
  }
  return {};
}

// Fields that describe the caller's connection to the relay, not the request.
bool isHopByHop(std::string_view lowerName) {
  static constexpr std::array<std::string_view, 8> names = {
      "connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade", "expect"};
  return std::find(names.begin(), names.end(), lowerName) != names.end();
}

}  // namespace

std::vector<std::string> connectionOptions(std::string_view value) {
  std::vector<std::string> names;
  for (std::string_view element : listElements(value)) names.push_back(net::asciiLower(element));
  return names;
}

Admission checkRequestHead(const http::request_header<>& head) {
  std::size_t hosts = 0;
  for (const auto& field : head) {
    if (field.name() != http::field::host) continue;
    ++hosts;
    if (!isHostValue(field.value())) return Refusal{400, "bad request: invalid Host field"};
  }
  if (hosts > 1) return Refusal{400, "bad request: more than one Host field"};
  // Beast writes HTTP/1.1 as 11, so an HTTP/1.0 request may come without the field.
  if (hosts == 0 && head.version() >= 11) return Refusal{400, "bad request: no Host field"};
  return checkTransferCodings(head);
}

FieldList forwardedHeaders(const http::request_header<>& head) {
  std::unordered_set<std::string> left;
  for (const auto& field : head) {
    if (field.name() != http::field::connection) continue;
    for (auto& name : connectionOptions(field.value())) left.insert(std::move(name));
  }
  left.insert("accept-encoding");
  FieldList headers;
  for (const auto& field : head) {
    std::string lower = net::asciiLower(field.name_string());
    if (isHopByHop(lower) || left.contains(lower)) continue;
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return headers;
}

}  // namespace quorvane::relay
