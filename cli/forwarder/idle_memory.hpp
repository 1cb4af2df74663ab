#pragma once
// Gives freed heap memory back to the system once the requests in flight have dropped.
// After a burst of large bodies glibc keeps the freed heap for reuse, and ByteBuffer the
// mapping of the last large body, so an idle client would otherwise stay at its busiest
// size for the rest of the run.
#include <boost/asio/any_io_executor.hpp>

#include "core/memory_return.hpp"

namespace quorvane {

// Counts one forward task as in flight for its lifetime.
class RequestInFlight {
 public:
  explicit RequestInFlight(boost::asio::any_io_executor executor);
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;

 private:
  MemoryReturn::Hold held_;
};

}  // namespace quorvane
