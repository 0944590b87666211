// How the dispatcher acknowledges its decisions: a comment on the issue,
// through the commenter the Forgejo area defines.
#pragma once

#include "forgejo/commenter_interface.h"

namespace dispatcher {

using ForgejoCommenter = forgejo::Commenter;

}  // namespace dispatcher
