/*
 * Returns the host name set by a macro at build time.
 */
#include "forgejo/default_host.h"

namespace forgejo {

const char* defaultHost() { return ORVANE_DEFAULT_FORGEJO_HOST; }

}  // namespace forgejo
