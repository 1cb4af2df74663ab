#include <gtest/gtest.h>

#include <cstddef>
#include <list>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/memory_return.hpp"

namespace {

using quorvane::MemoryReturn;

// Memory goes back after a burst has dropped to none or to half its peak, and not when
// the load rises again within the quiet spell or only eases a little.
TEST(MemoryReturn, TrimsOnceTheLoadHasDropped) {
  struct Row {
    std::string name;
    std::size_t peak;
    std::size_t droppedTo;
    std::size_t risesBy;  // during the quiet spell
    std::size_t trims;
  };
  const Row rows[] = {
      {"one piece, then none", 1, 0, 0, 1},           {"a burst, down to half", 1000, 500, 0, 1},
      {"a burst, eased a little", 1000, 900, 0, 0},   {"steady load of three", 3, 2, 0, 0},
      {"down to half, up again at once", 8, 4, 4, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    boost::asio::io_context loop;
    std::size_t released = 0;
    MemoryReturn memory([&] { ++released; });
    std::list<MemoryReturn::Hold> holds;
    for (std::size_t i = 0; i < row.peak; ++i) holds.emplace_back(memory, loop.get_executor());
    for (std::size_t i = row.droppedTo; i < row.peak; ++i) holds.pop_back();
    boost::asio::post(loop, [&] {
      for (std::size_t i = 0; i < row.risesBy; ++i) holds.emplace_back(memory, loop.get_executor());
    });
    loop.run();
    EXPECT_EQ(memory.trims(), row.trims);
    EXPECT_EQ(released, row.trims);
    EXPECT_EQ(memory.inFlight(), row.droppedTo + row.risesBy);
    holds.clear();
  }
}

}  // namespace
