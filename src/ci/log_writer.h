// Where streamed log bytes go.
#pragma once

#include <functional>
#include <string_view>

namespace ci {

// Receives log bytes in order; returns false when they cannot be written.
using LogWriter = std::function<bool(std::string_view)>;

}  // namespace ci
