// The update preferences (two switches and the server's base address) and
// opening the manifest's address in the browser.

#include <fmt/format.h>

#include "epub-core/src/base/unicode.hpp"
#include "epub-update/src/net/http_client.hpp"
#include "platform/src/opener.hpp"
#include "src/app/command.hpp"
#include "src/app/opening.hpp"
#include "src/app/user_config.hpp"
#include "src/update/update_check.hpp"

namespace kordo::app {

namespace json = core::json;

namespace {

// Both switches are off until the user turns them on: nothing goes to the
// network before the user has agreed. The consent is the user's own setting,
// kept outside the data folder with the server's address: a switch found in
// the data folder (an older version's, or anyone's) is not read.
constexpr std::string_view AUTO_CHECK_KEY = "update.autoCheck";
constexpr std::string_view AUTO_DOWNLOAD_KEY = "update.autoDownload";

struct UpdateSettings {
    bool auto_check = false;
    bool auto_download = false;
    std::string base_url;
    std::optional<std::string> last_checked_at, last_version;
};

void write_update_settings(json::Writer& w, const UpdateSettings& s) {
    w.begin_object();
    w.member("autoCheck", s.auto_check);
    w.member("autoDownload", s.auto_download);
    w.member("baseUrl", s.base_url);
    w.member("currentVersion", update::CURRENT_VERSION);
    w.member("lastCheckedAt", s.last_checked_at);
    w.member("lastVersion", s.last_version);
    w.end_object();
}

AppResult<UpdateSettings> read_update_settings(AppState& state) {
    std::string base = default_update_base_url(state);
    const bool auto_check = read_user_switch(state.root, AUTO_CHECK_KEY), auto_download = read_user_switch(state.root, AUTO_DOWNLOAD_KEY);
    auto g = state.conn.lock();
    if (!g) return std::unexpected(g.error());
    Connection& c = **g;
    return UpdateSettings{auto_check, auto_download, std::move(base), read_setting_string(c, "update.lastCheckedAt"),
                          read_setting_string(c, "update.lastVersion")};
}

AppResult<UpdateSettings> update_settings(AppState& state, const std::optional<json::Value>& patch) {
    if (patch && patch->is_object()) {
        // The address is the user's own setting, kept outside the data folder.
        if (const auto* v = patch->find("baseUrl"); v && v->is_string()) {
            if (auto r = write_user_setting(state.root, UPDATE_BASE_URL_KEY, v->string); !r)
                return store::app_fail("io", "无法保存更新地址：" + r.error());
        }
        for (const auto key : {AUTO_CHECK_KEY, AUTO_DOWNLOAD_KEY}) {
            const auto* v = patch->find(key.substr(key.find('.') + 1));
            if (v == nullptr || v->kind != json::Kind::Bool || v->boolean == read_user_switch(state.root, key)) continue;
            if (auto r = write_user_switch(state.root, key, v->boolean); !r)
                return store::app_fail("io", "无法保存更新设置：" + r.error());
        }
        auto g = state.conn.lock();
        if (!g) return std::unexpected(g.error());
    } else if (patch) {
        // Not an object: nothing to store, but the lock is still taken as for any patch.
        auto g = state.conn.lock();
        if (!g) return std::unexpected(g.error());
    }
    return read_update_settings(state);
}

AppResult<void> open_update_manifest(AppState& state, const std::optional<std::string>& base_arg) {
    const std::string base = update_base_url(state, base_arg);
    if (base.empty()) return store::app_fail("update", no_update_address_words(state));
    std::string address = update::join_url_path(base, "update.json");
    // The desktop is handed a web address only, never a file or another
    // scheme whose handler may run it.
    if (!update::parse_download_url(address)) {
        return store::app_fail("update", fmt::format("更新地址 {} 不是 http:// 或 https:// 开头的网址，未打开", base));
    }
    // The desktop's handler (xdg-open) first, else the first browser found.
    if (platform::open_with_desktop(address)) return {};
    return open_target(nullptr, address);
}

const bool registered = [] {
    register_command({"update_settings", Mode::Sync, [](const Args& args, AppState& state) {
                          KORDO_ARG(patch, args.opt_json("patch"));
                          return Answer::from(update_settings(state, *patch), write_update_settings);
                      }});
    register_command({"open_update_manifest", Mode::Sync, [](const Args& args, AppState& state) {
                          KORDO_ARG(base, args.opt_text("baseUrl"));
                          auto r = open_update_manifest(state, *base);
                          return r ? Answer::null() : Answer::error(r.error());
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
