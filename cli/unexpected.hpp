#pragma once
// The one place where the client meets an exception: a task that ends by one is
// logged with what the exception says, and nothing else of the run is lost.
#include <exception>

namespace quorvane {

// Logs "unexpected failure: <what()>" when `failure` holds an exception; also the
// completion handler of the tasks nobody waits for.
void logUnexpected(std::exception_ptr failure);

}  // namespace quorvane
