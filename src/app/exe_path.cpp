/*
 * Finds the running program through Linux's /proc/self/exe link and derives its folder, giving an
 * empty optional when either cannot be had.
 */
#include "src/app/exe_path.hpp"

namespace kordo::app {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> executable_dir() {
    auto p = executable_path();
    // The root folder is its own parent, so it counts as having none.
    if (!p || !p->has_parent_path() || p->parent_path() == *p) return std::nullopt;
    return p->parent_path();
}

}  // namespace kordo::app
