// The deployment's Forgejo host, a build setting: the default of every
// --host that names the Forgejo server.
#pragma once

namespace forgejo {

const char* defaultHost();

}  // namespace forgejo
