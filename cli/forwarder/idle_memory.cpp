#include "cli/forwarder/idle_memory.hpp"

#include "core/byte_buffer.hpp"

namespace quorvane {
namespace {

MemoryReturn& forwards() {
  static MemoryReturn instance([] { ByteBuffer::releaseSpareStorage(); });
  return instance;
}

}  // namespace

RequestInFlight::RequestInFlight(boost::asio::any_io_executor executor) : held_(forwards(), std::move(executor)) {}

}  // namespace quorvane
