/*
 * Fixes the default relay URL at compile time from the ORVANE_DEFAULT_RELAY_URL macro.
 */
#include "relay/relay_flags.h"

namespace relay {

const char kDefaultRelayURL[] = ORVANE_DEFAULT_RELAY_URL;

}  // namespace relay
