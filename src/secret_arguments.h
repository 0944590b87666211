// Hides secrets given on the command line from other users of the machine,
// who can read every process's arguments.
#pragma once

namespace orvane {

// Overwrites the value of every --forgejo-token in argv (which the kernel
// shows as the process's command line) once the arguments have been copied.
void HideSecretArguments(int argc, char** argv);

}  // namespace orvane
