#pragma once
// Requests the relay will not serve. Checks of a request return an Admission: Status's
// shape, with the HTTP status of the answer beside the text, so that the one place that
// answers refusals can write them.
#include <string>
#include <utility>

namespace quorvane::relay {

// Why a request goes unserved: the status of its answer and the message. Status 0 is
// a connection that ended, timed out or was shut down while its request was read: it
// gets no answer at all.
struct Refusal {
  unsigned status = 0;
  std::string message;

  bool answered() const { return status != 0; }
};

// Success (the request is served) or its refusal.
class Admission {
 public:
  Admission() = default;
  Admission(Refusal refusal) : refusal_(std::move(refusal)), refused_(true) {}

  bool ok() const { return !refused_; }
  explicit operator bool() const { return ok(); }
  const Refusal& refusal() const { return refusal_; }

 private:
  Refusal refusal_;
  bool refused_ = false;
};

}  // namespace quorvane::relay
