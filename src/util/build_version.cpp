#include "util/build_version.h"

// Written at every build by cmake/write_version.cmake, and only when the
// version changed, so that this file alone is compiled again.
#include "util/orvane_version.h"

namespace util {

std::string_view BuildVersion() { return ORVANE_VERSION_TEXT; }

}  // namespace util
