/*
 * Splits PATH at its colons, keeps the entries that start with a slash and tries a program name in
 * each, in order. Nothing is cached, so each search reads the environment again.
 */
#include "platform/src/search_path.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kordo::platform {

namespace fs = std::filesystem;

std::vector<fs::path> absolute_path_folders(std::string_view path_value) {
    std::vector<fs::path> out;
    while (true) {
        const auto colon = path_value.find(':');
        // With no colon left, substr takes the rest. "/usr/bin::bin:/opt/x" yields /usr/bin and
        // /opt/x.
        const std::string_view part = path_value.substr(0, colon);
        if (part.starts_with('/')) out.emplace_back(std::string(part));
        if (colon == std::string_view::npos) break;
        path_value.remove_prefix(colon + 1);
    }
    return out;
}

std::vector<fs::path> absolute_path_folders() {
    const char* path = std::getenv("PATH");
    return path ? absolute_path_folders(path) : std::vector<fs::path>();
}

std::optional<fs::path> find_program(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (const fs::path& dir : absolute_path_folders()) {
        fs::path p = dir / std::string(name);
        std::error_code ec;
        // Folders can carry the execute bit too, hence the file test.
        if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

}  // namespace kordo::platform
