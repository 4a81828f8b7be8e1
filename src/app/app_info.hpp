#pragma once
// `app_info`: the running version, where the data lives and who made it.

#include <string>

#include "epub-core/src/base/json.hpp"
#include "epub-store/src/app_state.hpp"

namespace kordo::app {

struct AppInfo {
    std::string version;
    std::string data_dir;
    std::string db_file;
    std::string exports_dir;
    std::string app_dir;
    bool portable = false;
    std::string company;
    std::string website;
    // Tells the front end it runs inside the program, not its browser preview.
    bool is_native = true;
};

AppInfo build_app_info(const store::AppState& state);
void ser_app_info(core::json::Writer& w, const AppInfo& info);

// True when `root` lies at or below `dir`, compared component by component.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& dir);

}  // namespace kordo::app
