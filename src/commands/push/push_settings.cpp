#include "src/commands/push/push_settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-store/src/settings.hpp"
#include "epub-store/src/with_db.hpp"
#include "epub-update/src/apply/files.hpp"
#include "epub-update/src/net/http_client.hpp"
#include "platform/src/secret_store.hpp"
#include "src/app/command.hpp"
#include "src/app/user_config.hpp"
#include "src/commands/push/push_text.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

constexpr std::string_view CONFIG_KEY = "push.config";
// Where a stored value that does not read (a newer version's, a broken one)
// is kept before a save replaces it: the page showed the defaults in its
// place, and the user's own text is not lost to them.
constexpr std::string_view UNREADABLE_CONFIG_KEY = "push.config.unreadable";

// One stored password: its name in the secret store, the file of older
// versions in the data folder, and its label.
struct Credential {
    std::string_view kind;
    std::string_view old_file;
    std::string_view label;
    std::string_view what;  // as the push page names it
};
constexpr Credential SMTP{"smtp", "smtp.cred", "Kordo 推送：SMTP 邮箱授权码", "邮箱授权码"};
constexpr Credential WEBDAV{"webdav", "push.cred", "Kordo 推送：WebDAV 密码", "WebDAV 密码"};

const Credential& credential(PasswordKind kind) { return kind == PasswordKind::smtp ? SMTP : WEBDAV; }

// Where a password was found or put, and for which server.
struct Password {
    std::string secret;       // the one kept for the server asked about
    bool in_keyring = false;  // the secret store answered
    // A password is kept, but for another server: it is not used, and the
    // user is asked again.
    bool elsewhere = false;
    // A file of an older version lies in the data folder: never read.
    bool left_behind = false;
    // The secret store holds only a password an older version put there,
    // whose server may have come from such a file: never used.
    bool unbound = false;
};

// The credential file's text: a first line that marks the form, the server
// the password was typed for, then the password.
constexpr std::string_view CRED_FORM = "kordo-cred-2";
// A credential file is a few lines; anything longer was not written here.
constexpr std::size_t MAX_CRED_FILE = 64 * 1024;

struct Kept {
    std::string server;
    std::string secret;
};

std::optional<Kept> parse_kept(std::string_view text) {
    const auto first = text.find('\n');
    if (first == std::string_view::npos || text.substr(0, first) != CRED_FORM) return std::nullopt;
    text.remove_prefix(first + 1);
    const auto second = text.find('\n');
    if (second == std::string_view::npos) return std::nullopt;
    return Kept{std::string(text.substr(0, second)), std::string(text.substr(second + 1))};
}

std::string kept_text(std::string_view server, std::string_view secret) {
    return fmt::format("{}\n{}\n{}", CRED_FORM, server, secret);
}

std::string scope_of(const store::AppState& state) { return state.root.string(); }

void normalise_ports(PushSettings& s) {
    if (s.smtp_port == 0) s.smtp_port = 587;
    if (s.http_port == 0) s.http_port = 8080;
}

core::Result<void> read_port(std::uint16_t& out, const json::Value& v) {
    auto r = json::read_u16(v);
    if (!r) return core::fail(r.error());
    out = *r;
    return {};
}

store::AppResult<std::optional<std::string>> read_stored(store::AppState& state) {
    return store::with_db(state, [](store::Connection& c) { return store::read_setting(c, CONFIG_KEY); });
}

// Without the secret store a password is kept in the user's own
// configuration folder, one file per library and kind, named by the library's
// place (which the environment gives, not the data folder).
std::string private_name(const store::AppState& state, const Credential& cred) {
    return fmt::format("{}-{}.cred", cred.kind, library_scope_key(state.root));
}

std::optional<Kept> read_private(store::AppState& state, const Credential& cred) {
    auto dir = open_user_config(state.root, false);
    if (!dir || !*dir) return std::nullopt;
    auto text = update::read_own_file_at(**dir, private_name(state, cred), MAX_CRED_FILE);
    if (!text || !*text) return std::nullopt;
    return parse_kept(decode_cred_text(**text));
}

store::AppResult<void> write_private(store::AppState& state, const Credential& cred, std::string_view server,
                                     std::string_view secret) {
    // Under the folder's lock: another process replacing its own file there
    // never takes this one's half-written copy for its own.
    int io_error = 0;
    auto done = change_user_config(state.root, [&](const update::Folder& dir) -> core::Result<void> {
        io_error = update::write_whole_at(dir, private_name(state, cred), encode_cred_text(kept_text(server, secret)));
        return {};
    });
    if (!done) return store::app_fail("io", fmt::format("无法保存{}：{}", cred.what, done.error()));
    if (io_error) return std::unexpected(store::from_io_error(io_error));
    return {};
}

store::AppResult<void> remove_private(store::AppState& state, const Credential& cred) {
    auto dir = open_user_config(state.root, false);
    if (!dir || !*dir) return {};
    if (const int e = (*dir)->remove(private_name(state, cred))) return std::unexpected(store::from_io_error(e));
    return {};
}

// The file an older version kept in the data folder is never read: whoever
// can write there could have put another server beside the password. It goes
// when the user types or forgets that password.
bool left_behind(const store::AppState& state, const Credential& cred) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(state.root / cred.old_file, ec));
}

void remove_left_behind(const store::AppState& state, const Credential& cred) {
    std::error_code ec;
    fs::remove(state.root / cred.old_file, ec);
}

// The password kept for `server`: from the secret store when one answers,
// else from the private file. A private file met while the store answers was
// written without it: it moves in, with the server it was typed for (both
// places are the user's own).
Password read_password(store::AppState& state, const Credential& cred, std::string_view server) {
    const bool left = left_behind(state, cred);
    auto from_file = [&](bool in_keyring) {
        const auto kept = read_private(state, cred);
        if (kept && kept->server == server) return Password{kept->secret, in_keyring, false, left};
        return Password{{}, in_keyring, kept && !kept->secret.empty(), left};
    };
    auto found = platform::secret_lookup(cred.kind, scope_of(state), server);
    if (!found.available) return from_file(false);
    if (const auto kept = read_private(state, cred)) {
        if (!kept->secret.empty() &&
            !platform::secret_store(cred.kind, scope_of(state), kept->server, cred.label, kept->secret)) {
            return from_file(false);  // the store took nothing: the file stays in force
        }
        (void)remove_private(state, cred);
        found = platform::secret_lookup(cred.kind, scope_of(state), server);
    }
    if (found.secret) return {std::move(*found.secret), true, false, left};
    const bool elsewhere = platform::secret_lookup(cred.kind, scope_of(state), std::nullopt).secret.has_value();
    return {{}, true, elsewhere, left, !elsewhere && platform::secret_unbound(cred.kind, scope_of(state))};
}

store::AppResult<bool> write_password(store::AppState& state, const Credential& cred, std::string_view server,
                                      std::string_view secret) {
    remove_left_behind(state, cred);
    if (platform::secret_store(cred.kind, scope_of(state), server, cred.label, secret)) {
        // No second copy stays behind.
        if (auto r = remove_private(state, cred); !r) return std::unexpected(r.error());
        return true;
    }
    if (auto r = write_private(state, cred, server, secret); !r) return std::unexpected(r.error());
    return false;
}

store::AppResult<void> forget_password(store::AppState& state, const Credential& cred) {
    (void)platform::secret_clear(cred.kind, scope_of(state));
    remove_left_behind(state, cred);
    return remove_private(state, cred);
}

std::string lower_trimmed(std::string_view s) { return core::ascii_lower(core::trim(s)); }

// A key of the user's own settings file that belongs to this library.
std::string library_setting_key(const store::AppState& state, std::string_view name) {
    return fmt::format("push.{}.{}", name, library_scope_key(state.root));
}
// The library's confirmed Kindle and sender addresses.
std::string kindle_setting_key(const store::AppState& state) { return library_setting_key(state, "kindleEmail"); }
std::string sender_setting_key(const store::AppState& state) { return library_setting_key(state, "kindleSenderEmail"); }
// The user's own choice that the library's LAN server start with the push
// page: set only by switching it on there. The data folder's record keeps a
// copy for the page, never read for the choice; a server started by hand
// says nothing of the next start.
std::string auto_start_key(const store::AppState& state) { return library_setting_key(state, "httpAutoStart"); }

bool auto_start_chosen(store::AppState& state) { return read_user_switch(state.root, auto_start_key(state)); }
// The LAN server's port and the WebDAV upload's remote folder are the user's
// choices as well: a save records them in the user's settings file, and the
// data folder's record is not read for either.
std::string http_port_key(const store::AppState& state) { return library_setting_key(state, "httpPort"); }
std::string webdav_dir_key(const store::AppState& state) { return library_setting_key(state, "webdavDir"); }

// The port the user saved; none when none is, or the text is no port.
std::optional<std::uint16_t> saved_http_port(store::AppState& state) {
    auto own = read_user_setting(state.root, http_port_key(state));
    if (!own || !*own) return std::nullopt;
    unsigned port = 0;
    const auto [end, ec] = std::from_chars((*own)->data(), (*own)->data() + (*own)->size(), port);
    if (ec != std::errc() || end != (*own)->data() + (*own)->size() || port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// The remote folder is kept with a leading "/", so that the address itself
// (no folder) is a choice of its own, apart from none saved.
std::string saved_dir_text(std::string_view folder) {
    std::string text = webdav_folder(folder);
    text.insert(text.begin(), '/');
    return text;
}

// Records `value` under `key` where it is not the text saved there; the
// default, where nothing is saved, needs no record.
core::Result<void> save_own(store::AppState& state, const std::string& key, const std::string& value,
                            std::string_view fallback) {
    const auto saved = read_user_setting(state.root, key).value_or(std::nullopt);
    if (saved ? *saved == value : value == fallback) return {};
    return write_user_setting(state.root, key, value);
}

}  // namespace

std::string kindle_email_key(std::string_view address) { return lower_trimmed(address); }

core::Result<std::optional<std::string>> confirmed_kindle_email(store::AppState& state) {
    return read_user_setting(state.root, kindle_setting_key(state));
}

core::Result<std::optional<std::string>> confirmed_sender_email(store::AppState& state) {
    return read_user_setting(state.root, sender_setting_key(state));
}

std::string webdav_folder(std::string_view folder) {
    return std::string(core::trim_matches(core::trim(folder), [](char32_t c) { return c == '/'; }));
}

core::Result<std::optional<std::string>> confirmed_webdav_dir(store::AppState& state) {
    auto own = read_user_setting(state.root, webdav_dir_key(state));
    if (!own || !*own) return own;
    return std::optional<std::string>(webdav_folder(**own));
}

namespace {

// The address the user saved under `key` answers the data folder's record,
// so that a save puts it back where that record was changed.
void answer_saved_address(store::AppState& state, const std::string& key, std::string& address) {
    if (auto own = read_user_setting(state.root, key); own && *own && kindle_email_key(**own) != kindle_email_key(address))
        address = std::move(**own);
}

// Records `address` under `key` where it is not the one saved there.
core::Result<void> save_address(store::AppState& state, const std::string& key, const std::string& address) {
    if (kindle_email_key(address) == kindle_email_key(read_user_setting(state.root, key).value_or(std::nullopt).value_or("")))
        return {};
    return write_user_setting(state.root, key, address);
}

}  // namespace

namespace {

constexpr std::array<json::Field, 14> PUSH_SETTINGS_FIELDS = {
        json::Field{"kindleEmail"},     json::Field{"kindleSenderEmail"}, json::Field{"smtpHost"},
        json::Field{"smtpPort"},        json::Field{"smtpUser"},          json::Field{"smtpPassword"},
        json::Field{"hasSmtpPassword"}, json::Field{"webdavUrl"},         json::Field{"webdavDir"},
        json::Field{"webdavUser"},      json::Field{"webdavPassword"},    json::Field{"hasWebdavPassword"},
        json::Field{"httpPort"},        json::Field{"httpAutoStart"}};

}  // namespace

core::Result<PushSettings> read_push_settings(const json::Value& v) {
    PushSettings s;
    auto shape = json::visit_record(v, PUSH_SETTINGS_FIELDS, "struct PushSettings", [&](std::size_t i, const json::Value& f) {
        switch (i) {
            case 0: return json::read_into(s.kindle_email, f);
            case 1: return json::read_into(s.kindle_sender_email, f);
            case 2: return json::read_into(s.smtp_host, f);
            case 3: return read_port(s.smtp_port, f);
            case 4: return json::read_into(s.smtp_user, f);
            case 5: return json::read_into(s.smtp_password, f);
            case 6: return json::read_into(s.has_smtp_password, f);
            case 7: return json::read_into(s.webdav_url, f);
            case 8: return json::read_into(s.webdav_dir, f);
            case 9: return json::read_into(s.webdav_user, f);
            case 10: return json::read_into(s.webdav_password, f);
            case 11: return json::read_into(s.has_webdav_password, f);
            case 12: return read_port(s.http_port, f);
            default: return json::read_into(s.http_auto_start, f);
        }
    });
    if (!shape) return core::fail(shape.error());
    return s;
}

std::string push_settings_view_json(const PushSettings& s, bool answer) {
    json::Writer w;
    w.begin_object();
    w.member("kindleEmail", s.kindle_email);
    w.member("kindleSenderEmail", s.kindle_sender_email);
    w.member("smtpHost", s.smtp_host);
    w.member("smtpPort", static_cast<unsigned>(s.smtp_port));
    w.member("smtpUser", s.smtp_user);
    w.member("hasSmtpPassword", s.has_smtp_password);
    w.member("webdavUrl", s.webdav_url);
    w.member("webdavDir", s.webdav_dir);
    w.member("webdavUser", s.webdav_user);
    w.member("hasWebdavPassword", s.has_webdav_password);
    w.member("httpPort", static_cast<unsigned>(s.http_port));
    w.member("httpAutoStart", s.http_auto_start);
    if (answer) w.member("passwordStore", s.password_store);
    w.end_object();
    return w.take();
}

std::string scramble_cred_bytes(std::string_view bytes, const CredScramble& key) {
    std::string out(bytes);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto pos = static_cast<std::uint8_t>((i * key.multiplier) & 0xFF);
        out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) ^ pos ^ key.mask);
    }
    return out;
}

std::string decode_cred_text(std::string_view text) {
    if (text.empty() || !core::is_valid_utf8(text)) return {};
    auto decoded = core::base64_decode_lenient(core::trim(text));
    if (!decoded) return {};
    std::string secret = scramble_cred_bytes(*decoded, {});
    if (!core::is_valid_utf8(secret)) return {};
    return secret;
}

std::string encode_cred_text(std::string_view secret) { return core::base64_encode(scramble_cred_bytes(secret, {})); }

std::string left_behind_words(PasswordKind kind, bool in_keyring) {
    const Credential& cred = credential(kind);
    if (in_keyring) {
        return fmt::format("系统密钥环中由旧版本存入的{}不再使用：旧版本可能按数据目录里的文件为它记下了服务器，"
                           "无法确认它属于当前的服务器。请在「设置 → 推送与设备」重新输入{}并保存",
                           cred.what, cred.what);
    }
    return fmt::format("数据目录里旧版本保存的{}（{}）不再使用：数据目录可能被别人读写，保存的密码只放在系统密钥环或你的个人配置目录中。"
                       "请在「设置 → 推送与设备」重新输入{}并保存",
                       cred.what, cred.old_file, cred.what);
}

namespace {

// The stored text reads as settings, and as nothing more: a member this
// version does not know (a newer version's) would be lost by a save.
bool stored_config_reads(std::string_view text) {
    auto v = json::parse(text);
    if (!v || !read_push_settings(*v)) return false;
    if (!v->is_object()) return true;
    return std::ranges::all_of(v->object, [](const json::Value::Member& m) {
        return std::ranges::any_of(PUSH_SETTINGS_FIELDS, [&](const json::Field& f) { return f.name == m.first; });
    });
}

}  // namespace

store::AppResult<PushSettings> load_push_settings(store::AppState& state) {
    auto stored = read_stored(state);
    if (!stored) return std::unexpected(std::move(stored.error()));
    PushSettings s;
    if (*stored) {
        // An unreadable stored value gives the defaults, silently (a save
        // keeps a copy of it before replacing it).
        if (auto v = json::parse(**stored)) {
            if (auto r = read_push_settings(*v)) s = std::move(*r);
        }
    }
    // Only the user's own switch counts: a stored "on" (an older version's,
    // or anyone's who wrote the data folder) starts nothing.
    s.http_auto_start = auto_start_chosen(state);
    // The page shows the Kindle address the user saved, so that a save puts
    // it back where the data folder's record was changed.
    answer_saved_address(state, kindle_setting_key(state), s.kindle_email);
    answer_saved_address(state, sender_setting_key(state), s.kindle_sender_email);
    if (auto own = confirmed_webdav_dir(state); own && *own) s.webdav_dir = std::move(**own);
    s.http_port = saved_http_port(state).value_or(0);
    normalise_ports(s);
    const Password webdav = read_password(state, WEBDAV, webdav_server_key(s.webdav_url, s.webdav_user));
    const Password smtp = read_password(state, SMTP, smtp_server_key(s));
    s.has_webdav_password = !webdav.secret.empty();
    s.has_smtp_password = !smtp.secret.empty();
    s.password_store = webdav.in_keyring && smtp.in_keyring ? "keyring" : "file";
    return s;
}

std::string smtp_login_user(const PushSettings& s) {
    const std::string_view user = core::trim(s.smtp_user);
    return std::string(user.empty() ? core::trim(s.kindle_sender_email) : user);
}

std::string smtp_server_key(const PushSettings& s) {
    const std::uint16_t port = s.smtp_port == 0 ? 587 : s.smtp_port;
    return fmt::format("{}://{}@{}:{}", port == 465 ? "smtps" : "smtp", percent_encode(smtp_login_user(s)),
                       percent_encode(lower_trimmed(s.smtp_host)), port);
}

std::optional<std::string> webdav_address_secret_words(std::string_view url) {
    auto u = update::parse_download_url(url);
    if (!u || !u->user_info) return std::nullopt;
    return std::string("WebDAV 服务器地址里含有账号或密码（主机名前“…@”的部分）：地址会明文保存和显示，密码不能写在里面；"
                       "请把这一部分从地址中删去，账号和密码分别填在各自的栏里");
}

std::string webdav_server_key(std::string_view url, std::string_view user) {
    std::string_view address = core::trim(url);
    while (address.ends_with('/')) address.remove_suffix(1);
    const std::string who = percent_encode(core::trim(user));
    auto u = update::parse_download_url(address);
    // An address that reads as no server stands for itself; it reaches none anyway.
    if (!u) return fmt::format("{}@{}", who, percent_encode(address));
    // The path too: another service of the same host (another user's pages,
    // another application) is not the one the password was typed for.
    std::string_view path = u->path;
    while (path.ends_with('/')) path.remove_suffix(1);
    return fmt::format("{}://{}@{}:{}{}", u->secure ? "https" : "http", who, percent_encode(core::ascii_lower(u->host)),
                       u->port, path);
}

StoredPassword read_stored_password(store::AppState& state, PasswordKind kind, std::string_view server) {
    Password p = read_password(state, credential(kind), server);
    return {std::move(p.secret), p.elsewhere, p.left_behind || p.unbound, p.unbound};
}

store::AppResult<PushSettings> save_push_settings(store::AppState& state, PushSettings s, ForgetPasswords forget) {
    normalise_ports(s);
    if (auto words = webdav_address_secret_words(s.webdav_url)) return store::app_fail("WEBDAV_INVALID", std::move(*words));
    if (forget.webdav) {
        if (auto r = forget_password(state, WEBDAV); !r) return std::unexpected(r.error());
    }
    if (forget.smtp) {
        if (auto r = forget_password(state, SMTP); !r) return std::unexpected(r.error());
    }
    // A password is kept for the server it is typed with.
    const std::string webdav_server = webdav_server_key(s.webdav_url, s.webdav_user);
    const std::string smtp_server = smtp_server_key(s);
    if (!s.webdav_password.empty()) {
        if (auto r = write_password(state, WEBDAV, webdav_server, s.webdav_password); !r) {
            return std::unexpected(r.error());
        }
    }
    if (!s.smtp_password.empty()) {
        if (auto r = write_password(state, SMTP, smtp_server, s.smtp_password); !r) {
            return std::unexpected(r.error());
        }
    }
    // Passwords stay in memory only as long as the save needs them.
    s.webdav_password.clear();
    s.smtp_password.clear();
    const Password webdav = read_password(state, WEBDAV, webdav_server);
    const Password smtp = read_password(state, SMTP, smtp_server);
    s.has_webdav_password = !webdav.secret.empty();
    s.has_smtp_password = !smtp.secret.empty();
    s.password_store = webdav.in_keyring && smtp.in_keyring ? "keyring" : "file";
    // The address typed or confirmed here is the only one a send goes to.
    if (auto r = save_address(state, kindle_setting_key(state), s.kindle_email); !r)
        return store::app_fail("io", "无法保存 Kindle 收件邮箱：" + r.error());
    if (auto r = save_address(state, sender_setting_key(state), s.kindle_sender_email); !r)
        return store::app_fail("io", "无法保存发件邮箱：" + r.error());
    if (auto r = save_own(state, webdav_dir_key(state), saved_dir_text(s.webdav_dir), "/"); !r)
        return store::app_fail("io", "无法保存 WebDAV 远端目录：" + r.error());
    if (auto r = save_own(state, http_port_key(state), std::to_string(s.http_port), "8080"); !r)
        return store::app_fail("io", "无法保存局域网传书的端口：" + r.error());
    // Switching auto-start on or off here is the user's own choice, kept
    // where the data folder cannot turn it back on.
    if (s.http_auto_start != auto_start_chosen(state)) {
        if (auto r = write_user_switch(state.root, auto_start_key(state), s.http_auto_start); !r)
            return store::app_fail("io", "无法保存局域网传书的自动启动设置：" + r.error());
    }
    const std::string view = push_settings_view_json(s);
    auto written = store::with_write(state, "save_push_settings", [&](store::Connection& c) -> store::AppResult<void> {
        auto stored = store::to_app_result(store::read_setting(c, CONFIG_KEY));
        if (!stored) return std::unexpected(stored.error());
        if (*stored && !stored_config_reads(**stored)) {
            if (auto r = store::to_app_result(store::keep_unread_copy(c, UNREADABLE_CONFIG_KEY, **stored)); !r)
                return std::unexpected(r.error());
        }
        if (auto r = store::to_app_result(store::write_setting(c, CONFIG_KEY, view)); !r) return std::unexpected(r.error());
        return {};
    });
    if (!written) return std::unexpected(std::move(written.error()));
    return s;
}

namespace {

const bool registered = [] {
    const auto answer = [](json::Writer& w, const PushSettings& s) { w.raw(push_settings_view_json(s, true)); };
    register_command({"get_push_settings", Mode::Sync, [answer](const Args&, AppState& state) {
                          automation_hold("get_push_settings");  // a journey's slow read
                          return Answer::from(load_push_settings(state), answer);
                      }});
    register_command({"save_push_settings", Mode::Sync, [answer](const Args& args, AppState& state) {
                          KORDO_ARG(settings, args.record<PushSettings>("settings", read_push_settings));
                          KORDO_ARG(forget_smtp, args.opt_boolean("forgetSmtpPassword"));
                          KORDO_ARG(forget_webdav, args.opt_boolean("forgetWebdavPassword"));
                          const ForgetPasswords forget{forget_smtp->value_or(false), forget_webdav->value_or(false)};
                          return Answer::from(save_push_settings(state, std::move(*settings), forget), answer);
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
