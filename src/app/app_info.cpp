/*
 * Answers the `app_info` command with a JSON object that says which version is running and where
 * its data lives. Nothing is cached: each call reads the AppState again in build_app_info and
 * hands the record to ser_app_info for writing. The command enters the table through a static
 * initialiser.
 */
#include "src/app/app_info.hpp"

#include "epub-core/src/base/product.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

namespace {

// Linux paths are arbitrary bytes, while JSON text has to be Unicode, so paths pass through here
// first.
std::string path_text(const std::filesystem::path& p) { return core::to_valid_utf8(p.string()); }

}  // namespace

// The walk follows `dir`, so `root` may be longer but not shorter: /opt/kordo/data lies within
// /opt/kordo, /opt/kordo2 does not. Links and ".." are not resolved, and an empty `dir` matches
// everything.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& dir) {
    auto r = root.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++r) {
        if (r == root.end() || *r != *d) return false;
    }
    return true;
}

AppInfo build_app_info(const store::AppState& state) {
    AppInfo info;
    info.version = std::string(core::PRODUCT_VERSION);
    info.data_dir = path_text(state.root);
    info.db_file = path_text(state.db_path);
    info.exports_dir = path_text(state.exports_dir);
    info.app_dir = state.app_dir ? path_text(*state.app_dir) : std::string();
    // The test on app_dir must come first, since it guards the dereference.
    info.portable = state.app_dir && path_within(state.root, *state.app_dir);
    info.company = "LorvanthSoft（洛梵软件）";
    // No web site exists yet: an address that leads nowhere is not shown.
    info.website = std::string();
    info.is_native = true;
    return info;
}

void ser_app_info(core::json::Writer& w, const AppInfo& info) {
    w.begin_object()
        .member("version", info.version)
        .member("dataDir", info.data_dir)
        .member("dbFile", info.db_file)
        .member("exportsDir", info.exports_dir)
        .member("appDir", info.app_dir)
        .member("portable", info.portable)
        .member("company", info.company)
        .member("website", info.website)
        .member("isNative", info.is_native)
        .end_object();
}

namespace {

const bool registered = [] {
    register_command({"app_info", Mode::Sync, [](const Args&, AppState& state) {
                          core::json::Writer w;
                          ser_app_info(w, build_app_info(state));
                          return Answer::success(w.take());
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
