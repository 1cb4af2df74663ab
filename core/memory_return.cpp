#include "core/memory_return.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvane {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Gives glibc's free heap back. A sanitizer's allocator takes the place of glibc's, which
// then has no heap to give back, and the first trim would set it up from whichever
// thread comes first, which glibc does not expect of a thread that later ends.
void trimHeap() {
  if constexpr (!sanitized) malloc_trim(0);
}

// A short quiet spell first, so a load that drops and rises again does not trim each time.
constexpr auto quietSpell = std::chrono::milliseconds(250);

}  // namespace

MemoryReturn::Hold::Hold(MemoryReturn& owner, boost::asio::any_io_executor executor)
    : owner_(owner), executor_(std::move(executor)) {
  ++owner_.inFlight_;
  owner_.peak_ = std::max(owner_.peak_, owner_.inFlight_);
}

MemoryReturn::Hold::~Hold() {
  --owner_.inFlight_;
  owner_.ended(executor_);
}

void MemoryReturn::ended(const boost::asio::any_io_executor& executor) {
  if (pending_ || !dropped()) return;
  // Work abandoned at the end of the run is destroyed with a stopped loop: no new work
  // for it then.
  auto& loop = static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context));
  if (loop.stopped()) return;
  pending_ = true;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, quietSpell);
  timer->async_wait([this, timer](const boost::system::error_code& error) {
    pending_ = false;
    if (error || !dropped()) return;
    if (beforeTrim_) beforeTrim_();
    trimHeap();
    peak_ = inFlight_;
    ++trims_;
  });
}

}  // namespace quorvane
