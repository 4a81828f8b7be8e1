#pragma once
// Hands a start as root through sudo or pkexec over to a copy running as the
// user who asked for it.

#include <optional>
#include <sys/types.h>

namespace kordo::platform {

struct TargetUser {
    uid_t uid;
    gid_t gid;
};

// The user a root start came from: SUDO_UID (with SUDO_GID) or PKEXEC_UID.
// None when the process is not root, the variables are absent or name root.
std::optional<TargetUser> deelevation_target(uid_t euid);

// Unless KORDO_DEELEVATED is present: when started as root on behalf of a
// user, sets KORDO_DEELEVATED=1 and starts /proc/self/exe with the same
// arguments as that user. Returns true when the copy started (the caller then
// exits 0). A failed start writes one line to stderr, removes the variable
// again and returns false.
bool relaunch_deelevated(int argc, char** argv);

// Removes KORDO_DEELEVATED; a failure is a bug and ends the program.
void clear_deelevated_flag();

}  // namespace kordo::platform
