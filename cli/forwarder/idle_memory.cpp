#include "cli/forwarder/idle_memory.hpp"

#include <chrono>
#include <memory>

#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cli/byte_buffer.hpp"

namespace quorvane {
namespace {

// A short quiet spell first, so a steady trickle of requests does not trim after each.
constexpr auto quietSpell = std::chrono::milliseconds(250);

std::size_t inFlight = 0;
bool trimPending = false;

}  // namespace

RequestInFlight::RequestInFlight(boost::asio::any_io_executor executor) : executor_(std::move(executor)) { ++inFlight; }

RequestInFlight::~RequestInFlight() {
  if (--inFlight != 0 || trimPending) return;
  // Forwards abandoned at the end of the run are destroyed with a stopped loop: no
  // new work for it then.
  auto& loop = static_cast<boost::asio::io_context&>(boost::asio::query(executor_, boost::asio::execution::context));
  if (loop.stopped()) return;
  trimPending = true;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, quietSpell);
  timer->async_wait([timer](const boost::system::error_code& ec) {
    trimPending = false;
    if (!ec && inFlight == 0) {
      ByteBuffer::releaseSpareStorage();
      malloc_trim(0);
    }
  });
}

}  // namespace quorvane
