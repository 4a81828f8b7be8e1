#pragma once
// One running instance per user session: an flock()ed file named after the lock.

#include <filesystem>
#include <string_view>

namespace kordo::platform {

enum class InstanceLock {
    acquired,         // this process holds the lock until it ends
    already_running,  // another process holds it
    unavailable,      // no lock file could be made: go on without a guard
};

// The lock file: `name` in $XDG_RUNTIME_DIR, else in the temporary folder.
std::filesystem::path instance_lock_path(std::string_view name);

// Takes the lock and keeps its descriptor open (close-on-exec, so children
// never inherit it) for the rest of the process.
InstanceLock acquire_instance_lock(std::string_view name);

}  // namespace kordo::platform
