#pragma once
// Decoding of gzip-encoded answers from the local server.
#include <string>
#include <string_view>

#include "cli/result.hpp"

namespace quorvane {

// The decompressed bytes of a whole gzip body (several members are joined), or why
// it does not decode.
Result<std::string> gunzip(std::string_view compressed);

}  // namespace quorvane
