/*
 * Downloads the update manifest and its signature, verifies the signature with the program's own
 * keys, and compares the listed files with the installed ones to build an UpdatePlan. The
 * registered command check_update enters through fetch_update_plan, which settles the address and
 * the keys before the first request and parses nothing until a key has accepted the signature.
 * DataFolder then refuses a manifest with a path that leads into the data folder. The address
 * comes from the user's own settings, while the outcome of a check goes to the database behind
 * state.conn. Helpers that take a Connection rely on the caller's lock; those that take a
 * non-const AppState lock for themselves where they need it.
 */
#include "src/update/update_check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/settings.hpp"
#include "epub-update/src/apply/files.hpp"
#include "epub-update/src/apply/signature.hpp"
#include "epub-update/src/net/fetch_url.hpp"
#include "epub-update/src/net/http_client.hpp"
#include "src/app/app_info.hpp"
#include "src/app/command.hpp"
#include "src/app/exe_path.hpp"
#include "src/app/user_config.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
namespace json = core::json;
using store::app_fail;

namespace {

// A manifest lists every file of the installation; far below this.
constexpr std::uint64_t MAX_MANIFEST_BYTES = 16ull * 1024 * 1024;

// The stored text arrives as a result around an optional, so the first test covers both a failed
// read and a missing value. Text that does not parse ends the same way, and callers cannot tell
// these cases apart.
std::optional<json::Value> read_setting_json(Connection& conn, std::string_view key) {
    auto text = store::read_setting(conn, key);
    if (!text || !*text) return std::nullopt;
    auto v = json::parse(**text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

}  // namespace

std::optional<std::string> read_setting_string(Connection& conn, std::string_view key) {
    auto v = read_setting_json(conn, key);
    // A value of another JSON type is not converted: a stored 5 gives none, while a stored empty
    // string comes back as a present, empty text.
    if (!v || !v->is_string()) return std::nullopt;
    return std::move(v->string);
}

// A string is stored with its JSON quotes. read_setting_string depends on that, since it parses
// the row and would give none for bare text.
void write_setting_json(Connection& conn, std::string_view key, const json::Value& value) {
    (void)store::write_setting(conn, key, json::to_string(value));
}

std::string default_update_base_url(const AppState& state) {
    std::string base;
    // A settings file that cannot be read counts here as no address. no_update_address_words reads
    // it again to tell the user the error.
    if (auto own = read_user_setting(state.root, UPDATE_BASE_URL_KEY); own && *own) base = std::move(**own);
    if (base.empty()) base = std::string(BUILTIN_UPDATE_BASE_URL);
    // An empty base must stay empty, because fetch_update_plan takes emptiness to mean that no
    // address is set; a lone "/" would pass for one.
    if (!base.empty() && !base.ends_with('/')) base += '/';
    return base;
}

std::string update_base_url(const AppState& state, const std::optional<std::string>& arg) {
    if (arg) {
        // An argument of blanks only falls through to the default address, and " host/up " becomes
        // "host/up/".
        std::string base(core::trim(*arg));
        if (!base.empty()) {
            if (!base.ends_with('/')) base += '/';
            return base;
        }
    }
    return default_update_base_url(state);
}

bool data_folder_holds(AppState& state, std::string_view key) {
    auto g = state.conn.lock();
    // A lock that cannot be had counts as nothing held, so the caller falls back to its plain
    // message.
    if (!g) return false;
    const auto s = read_setting_string(**g, key);
    return s && !core::trim(*s).empty();
}

std::string no_update_address_words(AppState& state) {
    if (auto own = read_user_setting(state.root, UPDATE_BASE_URL_KEY); !own) {
        return fmt::format("{}（{}）", NO_UPDATE_ADDRESS, own.error());
    }
    if (!data_folder_holds(state, UPDATE_BASE_URL_KEY)) return std::string(NO_UPDATE_ADDRESS);
    // The address itself is not repeated: it is text of whoever wrote the
    // data folder, and these are the program's words.
    return fmt::format("{}。数据目录中记下的更新地址（{}）不再使用，因为数据目录可能被别人写入；"
                       "填写的地址只保存在你的个人设置文件 {} 中",
                       NO_UPDATE_ADDRESS, UPDATE_BASE_URL_KEY, user_settings_place());
}

// fetch_update_plan compares this name with the manifest's program and its file list, so a renamed
// executable gets the manifest refused. The fixed name is used only when the path cannot be found
// or has no last part.
std::string executable_name() {
    if (auto p = executable_path(); p && !p->filename().empty()) return p->filename().string();
    return "kordo";
}

// Callers treat a failure differently: program_update_keys goes on with the built-in key alone,
// while fetch_update_plan gives up.
AppResult<fs::path> software_dir(const AppState& state) {
    if (state.app_dir) return *state.app_dir;
    if (auto dir = executable_dir()) return *dir;
    return app_fail("update", "无法确定软件目录，更新不可用");
}

DataFolder::DataFolder(const AppState& state) : root_(state.root) {
    struct stat st{};
    // When the root cannot be examined, folders_ stays empty, which holds() takes as the sign to
    // compare names instead.
    if (::stat(state.root.c_str(), &st) != 0) return;
    folders_.insert({st.st_dev, st.st_ino});
    fs::path root = state.root.lexically_normal();
    // A trailing slash leaves the last part empty: "/data/books/" first becomes "/data/books", so
    // that root_name_ is "books".
    if (!root.has_filename()) root = root.parent_path();
    root_name_ = root.filename().string();
    if (::stat(root.parent_path().c_str(), &st) == 0) root_parent_ = {st.st_dev, st.st_ino};
    // Every folder below it too, so that a second path to one of them (a bind
    // mount of "books", say) is known as well. Links are not followed: what
    // they lead to is not the data folder's own.
    std::error_code ec;
    fs::recursive_directory_iterator it(state.root, fs::directory_options::skip_permission_denied, ec);
    // The limit counts recorded folders, not files passed on the way. A folder beyond it is still
    // recognised by holds() when the path climbs through the root or a recorded folder.
    for (std::size_t n = 0; !ec && it != fs::recursive_directory_iterator() && n < MAX_FOLDERS; it.increment(ec)) {
        // A separate error code keeps trouble with one entry from ending the walk, whose condition
        // tests ec.
        std::error_code e;
        // is_directory follows links, so a link to a folder has to be ruled out by the second
        // test.
        if (!it->is_directory(e) || it->is_symlink(e)) continue;
        if (::lstat(it->path().c_str(), &st) == 0) {
            folders_.insert({st.st_dev, st.st_ino});
            ++n;
        }
    }
}

bool DataFolder::holds(const fs::path& path) const {
    if (folders_.empty()) {
        // No data folder to compare with: the names are all there is.
        std::error_code ec;
        fs::path target = fs::weakly_canonical(path, ec);
        if (ec) target = path.lexically_normal();
        return path_within(target, root_.lexically_normal());
    }
    // Each folder above the path as written and above it with its links
    // resolved, and the path itself: by device and inode, never by name, so
    // that a bind mount, a link or a name in another case on a case-insensitive
    // file system is recognised. A part that does not exist yet would be
    // created inside the one above it.
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    // Both spellings are climbed to the top. With "books" bind-mounted at /mnt/b, the path
    // /mnt/b/new/a.txt finds nothing for a.txt and new if they do not exist yet, then matches at
    // /mnt/b by its inode. If resolving failed, the second start is empty and its loop does not
    // run.
    for (const fs::path& start : {path.lexically_normal(), ec ? fs::path() : resolved}) {
        for (fs::path p = start; !p.empty(); p = p.parent_path()) {
            struct stat st{};
            if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                (folders_.contains({st.st_dev, st.st_ino}) || is_root_in_another_case(p)))
                return true;
            // The parent of "/" is "/" itself, so without this break an absolute path would loop
            // forever.
            if (p == p.parent_path()) break;
        }
    }
    return false;
}

// For the data folder "books", the name "Books" gives true when the listing has no "Books", and
// false when it has one, since that is then a folder of its own. The identical name gives false:
// this test is only about another spelling.
bool folded_data_name(std::string_view name, std::string_view data_name, bool listed_exactly) {
    return !listed_exactly && name != data_name && core::to_lower(name) == core::to_lower(data_name);
}

bool DataFolder::is_root_in_another_case(const fs::path& p) const {
    const std::string name = p.filename().string();
    // The cheap name tests come first, so the parent folder is listed only for a name that differs
    // from the root's in case alone.
    if (!root_parent_ || name == root_name_ || core::to_lower(name) != core::to_lower(root_name_)) return false;
    struct stat st{};
    // The same name elsewhere is unrelated; only an entry of the very folder that holds the data
    // folder can be its other spelling.
    if (::stat(p.parent_path().c_str(), &st) != 0 || std::pair{st.st_dev, st.st_ino} != *root_parent_) return false;
    // A volume that keeps case lists this name as it is; one that folds it lists only the data folder's.
    bool listed = false;
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end && !listed && n < MAX_FOLDERS;
         it.increment(ec), ++n)
        listed = it->path().filename() == name;
    // A listing cut short by an error does not prove that the name is absent, so it gives false.
    return !ec && folded_data_name(name, root_name_, listed);
}

// The words are returned only after the row is deleted, which is what makes them appear once. If
// the deletion fails, nothing is said and the row stays for a later call. The stored content is
// not examined: any value under the key counts.
std::optional<std::string> retire_settings_key(AppState& state) {
    auto g = state.conn.lock();
    if (!g) return std::nullopt;
    auto stored = store::read_setting(**g, RETIRED_KEY_SETTING);
    if (!stored || !*stored) return std::nullopt;
    if (!(*g)->execute("DELETE FROM settings WHERE key = ?1", RETIRED_KEY_SETTING)) return std::nullopt;
    return fmt::format("设置中的更新公钥已不再使用：更新只认本程序自带的公钥，或安装目录里的 {}；"
                       "这项设置（{}）已删除，没有它更新照常进行",
                       UPDATE_KEY_FILE_NAME, RETIRED_KEY_SETTING);
}

namespace {

// The keys of the program: the built-in one, and the one in the installation folder.
AppResult<std::vector<std::string>> program_update_keys(const AppState& state) {
    // The built-in key must stay first: fetch_update_plan takes any index above 0 to be the key
    // from the file and names that file in its refusal.
    std::vector<std::string> keys{std::string(BUILTIN_UPDATE_PUBLIC_KEY)};
    auto dir = software_dir(state);
    if (!dir) return keys;
    const fs::path file = *dir / UPDATE_KEY_FILE_NAME;
    auto text = update::read_own_file(file, update::MAX_SIGNATURE_BYTES);
    // A key file that cannot be read stops the update instead of being passed over; an empty
    // result merely adds no key.
    if (!text) return app_fail("update", fmt::format("安装目录里的更新公钥 {} 无法读取：它{}，已拒绝更新", file.string(), text.error()));
    if (*text) keys.push_back(std::move(**text));
    return keys;
}

// `url` without the query parameter `param` ("t=STAMP") the request carried.
std::string without_param(std::string url, std::string_view param) {
    if (param.empty()) return url;
    const std::string p(param);
    // The order matters. With "t=5", "u?t=5&a=1" becomes "u?a=1" by the first pattern; had the
    // bare "?t=5" gone first, "u&a=1" would be left. The second turns "u?a=1&t=5" into "u?a=1",
    // and the third turns "u?t=5" into "u".
    for (const std::string& s : {"?" + p + "&", "&" + p, "?" + p}) {
        // Built anew rather than replaced in place: g++ 12's optimiser
        // misreads an in-place replace as an overlapping copy.
        for (auto at = url.find(s); at != std::string::npos; at = url.find(s)) {
            std::string next;
            next.reserve(url.size());
            next.append(url, 0, at);
            // The pattern that ends in "&" also took the "?" that opens the query, so it is put
            // back for the parameter that follows.
            if (s.back() == '&') next.push_back('?');
            next.append(url, at + s.size(), std::string::npos);
            url = std::move(next);
        }
    }
    return url;
}

}  // namespace

std::string update_fetch_failure_words(const update::GetFailure& f, std::string_view what, const std::string& address,
                                       std::string_view param) {
    // The parameter is removed before the comparison; otherwise the stamp alone would make every
    // request look redirected.
    const std::string went = without_param(f.final_url, param);
    const std::string moved = !went.empty() && went != address ? fmt::format("（服务器把它转到了 {}）", went) : "";
    if (f.unreachable) return fmt::format("无法连接更新服务器：{}：{}", address, without_param(f.message, param));
    if (f.status == 404 || f.status == 410) return fmt::format("服务器上没有找到{}：{}{}", what, address, moved);
    if (f.status != 0)
        return fmt::format("更新服务器没有给出{}（它的答复是状态 {}）：{}{}", what, f.status, address, moved);
    // Status 0 without the unreachable flag means there is no answer to describe, so the fetch's
    // own message is used. Callers therefore fill in an empty message beforehand.
    return without_param(f.message, param);
}

// Call this without holding state.conn's lock: the path for a missing address locks it through
// no_update_address_words. The order of the steps is part of the contract, as each one relies on
// what the earlier ones have refused.
AppResult<UpdatePlan> fetch_update_plan(AppState& state, const std::optional<std::string>& base_arg) {
    UpdatePlan plan;
    plan.base_url = update_base_url(state, base_arg);
    if (plan.base_url.empty()) return app_fail("update", no_update_address_words(state));
    // The keys are gathered before any request, so an unreadable key file ends the check without a
    // download.
    auto keys = program_update_keys(state);
    if (!keys) return std::unexpected(keys.error());
    plan.manifest_url = update::join_url_path(plan.base_url, "update.json");
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // The stamp makes the URL differ from one second to the next, so a cache that goes by URL has
    // no older copy to offer. Manifest and signature are requested with the same stamp.
    const std::string stamp = secs >= 0 ? std::to_string(secs) : "";
    std::string request = update::append_query_param(plan.manifest_url, "t", stamp);
    const update::TransferRules rules{update::FETCH_URL_DEADLINE_MS, UPDATE_HTTPS_ONLY};
    update::GetFailure why;
    auto body = update::fetch_url_bytes(request, MAX_MANIFEST_BYTES, rules, &why);
    if (!body) {
        if (why.message.empty()) why.message = body.error();
        return app_fail("network", fmt::format("读取更新清单失败：{}", update_fetch_failure_words(why, "更新清单", plan.manifest_url, "t=" + stamp)));
    }
    if (body->size() > MAX_MANIFEST_BYTES)
        return app_fail("network", fmt::format("读取更新清单失败：更新清单超过 {}", update::human_size(MAX_MANIFEST_BYTES)));
    // Nothing in an unsigned manifest is trusted, not even its digests.
    const std::string sig_url = update::join_url_path(plan.base_url, "update.json.sig");
    // Cleared so that a failure of the signature is not worded with details left from the
    // manifest's fetch.
    why = {};
    auto sig = update::fetch_url_bytes(update::append_query_param(sig_url, "t", stamp), update::MAX_SIGNATURE_BYTES,
                                       rules, &why);
    if (!sig) {
        if (why.message.empty()) why.message = sig.error();
        return app_fail("update", fmt::format("更新清单没有可用的签名（update.json.sig），已拒绝更新：{}",
                                              update_fetch_failure_words(why, "签名文件", sig_url, "t=" + stamp)));
    }
    if (sig->size() > update::MAX_SIGNATURE_BYTES) return app_fail("update", "更新清单的签名文件过大，已拒绝更新");
    // Signed by any key of the program's; the first key's objection is the one said.
    const std::string_view signature(reinterpret_cast<const char*>(sig->data()), sig->size());
    std::optional<std::string> refused;
    // The signature is checked over the raw bytes as received, before any decoding. The list holds
    // at least the built-in key, and the loop needs that: with no keys, refused would stay unset
    // and read as acceptance.
    for (std::size_t i = 0; i < keys->size(); ++i) {
        auto ok = update::verify_manifest_signature(*body, signature, (*keys)[i]);
        if (ok) {
            refused.reset();
            break;
        }
        // A key file that holds no key is what the user must hear of.
        if (!refused || (i > 0 && ok.error().starts_with("更新公钥不正确")))
            refused = i > 0 ? fmt::format("{}：{}", ok.error(), UPDATE_KEY_FILE_NAME) : ok.error();
    }
    if (refused) return app_fail("update", fmt::format("更新清单签名校验失败，已拒绝更新：{}", *refused));
    std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    if (!core::is_valid_utf8(text)) return app_fail("update", "更新清单不是 UTF-8 文本");
    auto manifest = update::parse_update_manifest(text);
    if (!manifest) return app_fail("update", fmt::format("更新清单格式不正确：{}", manifest.error()));
    plan.manifest = std::move(*manifest);
    // A signed manifest of another build (another platform, another program's
    // file) would put files this program cannot run over it.
    const std::string exe = executable_name();
    const auto& m = plan.manifest;
    if (m.platform.empty() || m.program.empty())
        return app_fail("update", "更新清单没有写明适用的程序和平台（program、platform），已拒绝更新");
    if (m.platform != update::CURRENT_PLATFORM || m.program != exe)
        return app_fail("update", fmt::format("更新清单是为 {} 平台的 {} 准备的，不适用于本程序（{} 平台的 {}），已拒绝更新",
                                              m.platform, m.program, update::CURRENT_PLATFORM, exe));
    // The name must match a listed path exactly, so the program has to lie at the top of the
    // installation folder.
    if (std::ranges::none_of(m.files, [&](const update::RemoteFile& f) { return f.path == exe; }))
        return app_fail("update", fmt::format("更新清单的文件里没有本程序 {}，已拒绝更新", exe));

    auto dir = software_dir(state);
    if (!dir) return std::unexpected(dir.error());
    // Built once, outside the loop, because the constructor walks the whole data folder.
    const DataFolder data(state);
    for (const auto& f : plan.manifest.files) {
        std::optional<std::string> installed;
        if (auto rel = update::validate_plan_path(f.path)) {
            std::error_code ec;
            fs::path p = *dir / *rel;
            // The library, its backups and the update's own script live there.
            if (data.holds(p))
                return app_fail("update", fmt::format("更新清单里的文件位于数据目录中，已拒绝更新：{}", f.path));
            // A missing file, something other than a regular file, or a file that cannot be hashed
            // leaves installed empty, and the entry is then reported as "new".
            if (fs::is_regular_file(p, ec))
                if (auto d = update::sha256_file(p)) installed = std::move(*d);
        }
        // Digests are compared without regard to case: installed "ab12" against listed "AB12" is
        // "same", and against "AB13" it is "changed".
        std::string reason = !installed ? "new"
                             : core::equals_ignore_ascii_case(*installed, f.sha256) ? "same"
                                                                                    : "changed";
        plan.files.push_back({f.path, f.sha256, f.size, std::move(reason)});
    }
    return plan;
}

namespace {

// The digest and size are those the manifest gives, not those of the installed copy.
void write_changed_file(json::Writer& w, const update::ChangedFile& f) {
    w.begin_object();
    w.member("path", f.path).member("sha256", f.sha256).member("size", f.size).member("reason", f.reason);
    w.end_object();
}

Answer check_update(const Args& args, AppState& state) {
    KORDO_ARG(base, args.opt_text("baseUrl"));
    auto plan = fetch_update_plan(state, *base);
    if (!plan) return Answer::error(plan.error());
    // An equal or older manifest version gives false, even when some files differ from the
    // installed ones; the counts below are reported regardless.
    bool has_update = update::compare_versions(plan->manifest.version, update::CURRENT_VERSION) > 0;
    auto [count, total] = update::count_changed_files(plan->files);
    std::string checked_at = core::now_rfc3339();
    {
        // The lock is taken only after the network work and released at the closing brace, so the
        // database is not held during a slow download. A failed check returns earlier and leaves
        // the previously stored time and version as they were.
        auto g = state.conn.lock();
        if (!g) return Answer::error(g.error());
        write_setting_json(**g, "update.lastCheckedAt", json::Value::make_string(checked_at));
        write_setting_json(**g, "update.lastVersion", json::Value::make_string(plan->manifest.version));
    }
    json::Writer w;
    w.begin_object();
    w.member("currentVersion", update::CURRENT_VERSION);
    w.member("latestVersion", plan->manifest.version);
    w.member("hasUpdate", has_update);
    w.member("notes", plan->manifest.notes);
    w.member("pubDate", plan->manifest.pub_date);
    w.member("changedFiles", count);
    w.member("totalBytes", total);
    w.key("files").begin_array();
    // Unchanged files are listed too, marked "same", so this array can be longer than changedFiles
    // says.
    for (const auto& f : plan->files) write_changed_file(w, f);
    w.end_array();
    w.member("baseUrl", plan->base_url);
    w.member("manifestUrl", plan->manifest_url);
    w.member("checkedAt", checked_at);
    w.end_object();
    return Answer::success(w.take());
}

// The variable exists for its initialiser, which registers the command during static
// initialisation. Nothing here calls check_update directly, and register_command must already work
// at that early point.
const bool registered = [] {
    register_command({"check_update", Mode::Async, check_update});
    return true;
}();

}  // namespace

}  // namespace kordo::app
