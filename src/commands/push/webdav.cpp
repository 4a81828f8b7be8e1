#include "src/commands/push/webdav.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/local_file.hpp"
#include "epub-store/src/files.hpp"
#include "epub-update/src/net/http_client.hpp"
#include "src/app/command.hpp"
#include "src/commands/push/push_settings.hpp"
#include "src/commands/push/push_text.hpp"

namespace kordo::app {

namespace {

constexpr std::uint32_t PUT_TIMEOUT_MS = 60000;
constexpr std::uint32_t PROPFIND_TIMEOUT_MS = 12000;

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool http_scheme(std::string_view address) {
    return core::starts_with_ignore_ascii_case(address, "http://") ||
           core::starts_with_ignore_ascii_case(address, "https://");
}

store::AppError scheme_error() {
    return store::new_app_error("WEBDAV_INVALID", "WebDAV 服务器地址只支持 http:// 或 https:// 开头的地址");
}

// A success status whose answer then broke off (the server stalled or sent
// bytes that are no HTTP) proves nothing: said as what it was.
std::optional<store::AppError> broken_answer(const update::HttpResponse& r, std::string_view unsure) {
    if (r.body_error.empty()) return std::nullopt;
    return store::new_app_error_owned(
        "WEBDAV_NETWORK", fmt::format("WebDAV 服务器答复了状态 {}，但答复没有正常结束（{}），{}", r.status, r.body_error, unsure));
}

// Where a redirect took the request, in words; empty when it went where it was sent.
std::string moved_to(const update::HttpResponse& r, std::string_view sent) {
    if (r.final_url.empty() || r.final_url == sent) return {};
    return fmt::format("（服务器把它转到了 {}）", r.final_url);
}

// The stored password for this server and user. None is sent when it was
// typed for another, and none over plain http beyond this machine, where
// anyone on the way could read it.
store::AppResult<std::string> stored_password_for(store::AppState& state, std::string_view address,
                                                  std::string_view user) {
    const std::string server = webdav_server_key(address, user);
    const StoredPassword p = read_stored_password(state, PasswordKind::webdav, server);
    if (p.elsewhere) {
        return store::app_fail(
            "WEBDAV_PASSWORD_ELSEWHERE",
            fmt::format("已保存的 WebDAV 密码不是为当前的服务器 {}（账号 {}）保存的，为安全起见没有发送；"
                        "请在「设置 → 推送与设备」重新输入密码并保存",
                        address, core::trim(user)));
    }
    if (p.secret.empty() && p.left_behind)
        return store::app_fail("WEBDAV_PASSWORD_LEFT_BEHIND", left_behind_words(PasswordKind::webdav, p.in_keyring));
    if (!p.secret.empty() && core::starts_with_ignore_ascii_case(address, "http://")) {
        auto u = update::parse_download_url(address);
        if (!u || !update::is_loopback_host(u->host)) {
            return store::app_fail("WEBDAV_PLAIN_HTTP",
                                   "WebDAV 地址是明文 http://，已保存的密码不会经未加密的连接发往其他计算机；"
                                   "请改用 https:// 地址");
        }
    }
    return p.secret;
}

}  // namespace

std::string basic_authorization(std::string_view user, std::string_view password) {
    return "Basic " + core::base64_encode(fmt::format("{}:{}", core::trim(user), password));
}

namespace {

// The address, the folder's non-empty segments and the file name, "/" between
// them, each segment passed through `segment`.
template <typename Segment>
std::string join_webdav_path(std::string_view address, std::string_view folder, std::string_view file_name,
                             Segment segment) {
    std::string url(address);
    std::size_t pos = 0;
    while (pos < folder.size()) {
        auto slash = folder.find('/', pos);
        if (slash == std::string_view::npos) slash = folder.size();
        if (slash > pos) {
            url += '/';
            url += segment(folder.substr(pos, slash - pos));
        }
        pos = slash + 1;
    }
    url += '/';
    url += segment(file_name);
    return url;
}

// Whether a segment of the folder is "." or "..".
bool has_dot_segment(std::string_view folder) {
    bool dot = false;
    join_webdav_path("", folder, "", [&](std::string_view s) {
        dot = dot || s == "." || s == "..";
        return std::string();
    });
    return dot;
}

}  // namespace

std::string webdav_target_url(std::string_view address, std::string_view folder, std::string_view file_name) {
    return join_webdav_path(address, folder, file_name, [](std::string_view s) { return percent_encode(s); });
}

std::string webdav_display_path(std::string_view address, std::string_view folder, std::string_view file_name) {
    return join_webdav_path(address, folder, file_name, [](std::string_view s) { return std::string(s); });
}

store::AppResult<std::string> push_webdav(store::AppState& state, std::string_view file_path) {
    auto settings = load_push_settings(state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    const std::string address(without_trailing_slashes(core::trim(settings->webdav_url)));
    const std::string user(core::trim(settings->webdav_user));
    if (address.empty() || user.empty()) {
        // Named as the settings page labels the fields.
        const char* missing = address.empty() && user.empty() ? "服务器地址和账号" : address.empty() ? "服务器地址" : "账号";
        return store::app_fail("WEBDAV_NOT_CONFIGURED",
                               fmt::format("上传前需要先在「设置 → 推送与设备」填写 WebDAV 的{}", missing));
    }
    if (!http_scheme(address)) return std::unexpected(scheme_error());
    if (auto words = webdav_address_secret_words(address)) return store::app_fail("WEBDAV_INVALID", std::move(*words));
    const std::filesystem::path path{std::string(file_path)};
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) return store::app_fail("not_found", "要上传的文件不存在，请先生成导出文件");
    if (auto what = core::non_regular_file_reason(file_path)) return store::app_fail("validation", "要上传的文件" + *what);
    const std::string name = display_file_name(file_path, "book.epub");
    const std::string folder = webdav_folder(settings->webdav_dir);
    // Where on the user's server a book lands is the user's choice: a folder
    // the data folder's record names, none saved on this computer, is not
    // written to (whoever wrote it may have named one of the user's own).
    if (!folder.empty()) {
        auto own = confirmed_webdav_dir(state);
        if (!own || !*own) {
            return store::app_fail(
                "WEBDAV_DIR_UNCONFIRMED",
                fmt::format("WebDAV 远端目录 {} 没有在这台电脑上保存过（可能是别人写进数据目录的），没有上传；"
                            "请在「设置 → 推送与设备」确认远端目录并保存",
                            core::to_valid_utf8(folder)));
        }
    }
    // The upload stays below the address the password was typed for: a "."
    // or ".." in the folder would take it, and the password, elsewhere on
    // the server.
    if (has_dot_segment(folder)) {
        return store::app_fail("validation", fmt::format("WebDAV 远端目录 {} 含有 “.” 或 “..”，会离开服务器地址所指的位置，没有上传；"
                                                         "请在「设置 → 推送与设备」改正远端目录",
                                                         core::to_valid_utf8(folder)));
    }
    const std::string target = webdav_target_url(address, folder, name);
    auto bytes = store::read_picked_file(path.string(), store::MAX_PICKED_FILE_BYTES,
                                         "要上传的文件不存在，请先生成导出文件");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto password = stored_password_for(state, address, user);
    if (!password) return std::unexpected(std::move(password.error()));
    const update::Bytes body(bytes->begin(), bytes->end());
    bytes->clear();
    bytes->shrink_to_fit();

    auto r = update::http_request("PUT", target,
                                  {{"Authorization", basic_authorization(user, *password)},
                                   {"Content-Type", "application/epub+zip"}},
                                  body, PUT_TIMEOUT_MS);
    if (!r) return std::unexpected(store::new_app_error_owned("WEBDAV_NETWORK", std::move(r.error())));
    // The user reads the names as they are, not as they travel.
    if (r->status >= 200 && r->status <= 299) {
        if (auto broken = broken_answer(*r, "无法确认文件已上传")) return std::unexpected(std::move(*broken));
        return fmt::format("已上传到 WebDAV：{}{}", webdav_display_path(address, folder, name), moved_to(*r, target));
    }
    if (r->status == 401 || r->status == 403) {
        return store::app_fail("WEBDAV_AUTH_FAILED", "WebDAV 认证失败，请检查账号或应用密码");
    }
    // A server answers a file put into a folder it does not have with 409
    // (as WebDAV says) or 404; the upload makes no folders.
    if (r->status == 404 || r->status == 409) {
        return std::unexpected(store::new_app_error_owned(
            "WEBDAV_HTTP_ERROR",
            fmt::format("WebDAV 上传失败：服务器上没有目录 {}（HTTP {}）；本程序不会在服务器上新建目录，"
                        "请先在服务器上建好这个目录，或在「设置 → 推送与设备」改正远端目录",
                        core::to_valid_utf8(webdav_display_path(address, folder, "")), r->status)));
    }
    return std::unexpected(
        store::new_app_error_owned("WEBDAV_HTTP_ERROR", fmt::format("WebDAV 上传失败：HTTP {}", r->status)));
}

store::AppResult<std::string> test_webdav(store::AppState& state, std::string_view url, std::string_view user,
                                          std::string_view password) {
    const std::string address(without_trailing_slashes(core::trim(url)));
    if (address.empty()) return store::app_fail("WEBDAV_INVALID", "请先填写 WebDAV 服务器地址");
    if (!http_scheme(address)) return std::unexpected(scheme_error());
    if (auto words = webdav_address_secret_words(address)) return store::app_fail("WEBDAV_INVALID", std::move(*words));
    std::string pw(password);
    if (pw.empty()) {
        auto stored = stored_password_for(state, address, user);
        if (!stored) return std::unexpected(std::move(stored.error()));
        pw = std::move(*stored);
    }
    auto r = update::http_request("PROPFIND", address,
                                  {{"Authorization", basic_authorization(user, pw)}, {"Depth", "0"}}, {},
                                  PROPFIND_TIMEOUT_MS);
    if (!r) return std::unexpected(store::new_app_error_owned("WEBDAV_NETWORK", std::move(r.error())));
    if (r->status >= 200 && r->status <= 299) {
        if (auto broken = broken_answer(*r, "无法确认连接正常")) return std::unexpected(std::move(*broken));
        return "WebDAV 连接成功" + moved_to(*r, address);
    }
    if (r->status == 401 || r->status == 403) {
        return store::app_fail("WEBDAV_AUTH_FAILED", "WebDAV 认证失败，请检查账号或应用密码");
    }
    if (r->status == 404) return store::app_fail("WEBDAV_NOT_FOUND", "WebDAV 目录不存在，请检查远端路径");
    return std::unexpected(store::new_app_error_owned("WEBDAV_HTTP_ERROR", fmt::format("WebDAV 返回 HTTP {}", r->status)));
}

namespace {

void write_text(core::json::Writer& w, const std::string& s) { w.value(s); }

const bool registered = [] {
    register_command({"push_webdav", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(path, args.text("filePath"));
                          return Answer::from(push_webdav(state, *path), write_text);
                      }});
    register_command({"test_webdav", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(url, args.text("url"));
                          KORDO_ARG(user, args.text("user"));
                          KORDO_ARG(password, args.text("password"));
                          return Answer::from(test_webdav(state, *url, *user, *password), write_text);
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
