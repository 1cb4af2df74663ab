/*
 * Reads a stored exception by rethrowing it and catching it on the spot.
 */
#include "cli/unexpected.hpp"

#include <string>

#include "core/log.hpp"

namespace quorvane {

void logUnexpected(std::exception_ptr failure) {
  // std::rethrow_exception must not be given a null pointer.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logEvent(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    logEvent("unexpected failure: an exception of unknown type");
  }
}

}  // namespace quorvane
