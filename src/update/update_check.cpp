#include "src/update/update_check.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <system_error>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/settings.hpp"
#include "epub-update/src/apply/files.hpp"
#include "epub-update/src/apply/signature.hpp"
#include "epub-update/src/net/fetch_url.hpp"
#include "src/app/app_info.hpp"
#include "src/app/command.hpp"
#include "src/app/exe_path.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
namespace json = core::json;
using store::app_fail;

namespace {

// A manifest lists every file of the installation; far below this.
constexpr std::uint64_t MAX_MANIFEST_BYTES = 16ull * 1024 * 1024;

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
    if (!v || !v->is_string()) return std::nullopt;
    return std::move(v->string);
}

bool read_setting_bool(Connection& conn, std::string_view key, bool fallback) {
    auto v = read_setting_json(conn, key);
    if (!v || v->kind != json::Kind::Bool) return fallback;
    return v->boolean;
}

void write_setting_json(Connection& conn, std::string_view key, const json::Value& value) {
    (void)store::write_setting(conn, key, json::to_string(value));
}

std::string default_update_base_url(Connection& conn) {
    std::string base;
    if (auto s = read_setting_string(conn, "update.baseUrl")) base = std::string(core::trim(*s));
    if (base.empty()) base = std::string(BUILTIN_UPDATE_BASE_URL);
    if (!base.empty() && !base.ends_with('/')) base += '/';
    return base;
}

std::string update_base_url(Connection& conn, const std::optional<std::string>& arg) {
    if (arg) {
        std::string base(core::trim(*arg));
        if (!base.empty()) {
            if (!base.ends_with('/')) base += '/';
            return base;
        }
    }
    return default_update_base_url(conn);
}

AppResult<fs::path> software_dir(const AppState& state) {
    if (state.app_dir) return *state.app_dir;
    if (auto dir = executable_dir()) return *dir;
    return app_fail("update", "无法确定软件目录，更新不可用");
}

bool lies_in_data_folder(const AppState& state, const fs::path& path) {
    std::error_code ec;
    fs::path data = fs::weakly_canonical(state.root, ec);
    if (ec) data = state.root.lexically_normal();
    fs::path target = fs::weakly_canonical(path, ec);
    if (ec) target = path.lexically_normal();
    return path_within(target, data);
}

AppResult<UpdatePlan> fetch_update_plan(AppState& state, const std::optional<std::string>& base_arg) {
    UpdatePlan plan;
    std::string public_key(BUILTIN_UPDATE_PUBLIC_KEY);
    {
        auto g = state.conn.lock();
        if (!g) return std::unexpected(g.error());
        plan.base_url = update_base_url(**g, base_arg);
        if (auto k = read_setting_string(**g, "update.publicKey"); k && !core::trim(*k).empty()) public_key = *k;
    }
    if (plan.base_url.empty()) return app_fail("update", std::string(NO_UPDATE_ADDRESS));
    plan.manifest_url = update::join_url_path(plan.base_url, "update.json");
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    const std::string stamp = secs >= 0 ? std::to_string(secs) : "";
    std::string request = update::append_query_param(plan.manifest_url, "t", stamp);
    const update::TransferRules rules{update::FETCH_URL_DEADLINE_MS, UPDATE_HTTPS_ONLY};
    auto body = update::fetch_url_bytes(request, MAX_MANIFEST_BYTES, rules);
    if (!body) return app_fail("network", fmt::format("读取更新清单失败：{}", body.error()));
    if (body->size() > MAX_MANIFEST_BYTES)
        return app_fail("network", fmt::format("读取更新清单失败：更新清单超过 {}", update::human_size(MAX_MANIFEST_BYTES)));
    // Nothing in an unsigned manifest is trusted, not even its digests.
    auto sig = update::fetch_url_bytes(
        update::append_query_param(update::join_url_path(plan.base_url, "update.json.sig"), "t", stamp),
        update::MAX_SIGNATURE_BYTES, rules);
    if (!sig) return app_fail("update", fmt::format("更新清单没有可用的签名（update.json.sig），已拒绝更新：{}", sig.error()));
    if (sig->size() > update::MAX_SIGNATURE_BYTES) return app_fail("update", "更新清单的签名文件过大，已拒绝更新");
    if (auto ok = update::verify_manifest_signature(
            *body, std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()), public_key);
        !ok) {
        return app_fail("update", fmt::format("更新清单签名校验失败，已拒绝更新：{}", ok.error()));
    }
    std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    if (!core::is_valid_utf8(text)) return app_fail("update", "更新清单不是 UTF-8 文本");
    auto manifest = update::parse_update_manifest(text);
    if (!manifest) return app_fail("update", fmt::format("更新清单格式不正确：{}", manifest.error()));
    plan.manifest = std::move(*manifest);

    auto dir = software_dir(state);
    if (!dir) return std::unexpected(dir.error());
    for (const auto& f : plan.manifest.files) {
        std::optional<std::string> installed;
        if (auto rel = update::validate_plan_path(f.path)) {
            std::error_code ec;
            fs::path p = *dir / *rel;
            // The library, its backups and the update's own script live there.
            if (lies_in_data_folder(state, p))
                return app_fail("update", fmt::format("更新清单里的文件位于数据目录中，已拒绝更新：{}", f.path));
            if (fs::is_regular_file(p, ec))
                if (auto d = update::sha256_file(p)) installed = std::move(*d);
        }
        std::string reason = !installed ? "new"
                             : core::equals_ignore_ascii_case(*installed, f.sha256) ? "same"
                                                                                    : "changed";
        plan.files.push_back({f.path, f.sha256, f.size, std::move(reason)});
    }
    return plan;
}

namespace {

void write_changed_file(json::Writer& w, const update::ChangedFile& f) {
    w.begin_object();
    w.member("path", f.path).member("sha256", f.sha256).member("size", f.size).member("reason", f.reason);
    w.end_object();
}

Answer check_update(const Args& args, AppState& state) {
    KORDO_ARG(base, args.opt_text("baseUrl"));
    auto plan = fetch_update_plan(state, *base);
    if (!plan) return Answer::error(plan.error());
    bool has_update = update::compare_versions(plan->manifest.version, update::CURRENT_VERSION) > 0;
    auto [count, total] = update::count_changed_files(plan->files);
    std::string checked_at = core::now_rfc3339();
    {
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
    for (const auto& f : plan->files) write_changed_file(w, f);
    w.end_array();
    w.member("baseUrl", plan->base_url);
    w.member("manifestUrl", plan->manifest_url);
    w.member("checkedAt", checked_at);
    w.end_object();
    return Answer::success(w.take());
}

const bool registered = [] {
    register_command({"check_update", Mode::Async, check_update});
    return true;
}();

}  // namespace

}  // namespace kordo::app
