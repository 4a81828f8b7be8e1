// Applying an update: every changed file is downloaded into the staging
// folder (never more bytes than the signed manifest gives) and verified against
// the manifest digest before the first installed file is touched; then each is
// copied over the installation (the previous copy kept in the backup folder).
// A file the system refuses to replace now is left to a shell script that
// finishes the copying after the program has exited.
//
// An update is all or nothing: a failed copy here puts back what was
// replaced; a file the script cannot install makes it put back every file from
// the backups, and the next start tells the user. The version is recorded only
// once every file is in place.
//
// Staging, backups and the script live under "updates" in the data folder,
// where no manifest path may lead (the plan refuses those); every copy is
// checked against its digest once more just before it takes the installed
// file's place.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-update/src/apply/files.hpp"
#include "epub-update/src/net/http_client.hpp"
#include "platform/src/spawn.hpp"
#include "src/app/command.hpp"
#include "src/app/exe_path.hpp"
#include "src/update/update_apply.hpp"
#include "src/update/update_check.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
namespace json = core::json;
using store::app_fail;

namespace {

constexpr std::string_view SCRIPT_NAME = "apply_update.sh";
// What the script leaves for the next start: "ok" or "failed", the version,
// then for a failure the file it could not install and one it could not put back.
constexpr std::string_view RESULT_NAME = "update_result";

fs::path staging_dir(const AppState& state) { return state.root / "updates" / "staging"; }
fs::path backup_dir(const AppState& state) { return state.root / "updates" / "backup"; }
fs::path script_path(const AppState& state) { return state.root / "updates" / SCRIPT_NAME; }
fs::path result_path(const AppState& state) { return state.root / "updates" / RESULT_NAME; }

// The version as people read it: the messages put their own "v" in front.
std::string_view plain_version(std::string_view v) {
    if (v.starts_with('v') || v.starts_with('V')) v.remove_prefix(1);
    return v;
}

// Errors after which the file is finished by the script once the program has exited.
bool deferrable(int e) { return e == EACCES || e == EPERM || e == ETXTBSY || e == EBUSY; }

std::string quote_sh(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The mode a replaced file gets: the installed file's, else executable for
// programs and scripts, else plain.
mode_t target_mode(const fs::path& target, const fs::path& staged) {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    char magic[4] = {};
    if (std::ifstream in(staged, std::ios::binary); in.read(magic, 4).gcount() >= 2) {
        if (std::string_view(magic, 4) == "\x7f" "ELF" || std::string_view(magic, 2) == "#!") return 0755;
    }
    return 0644;
}

// What went wrong with a copy: an errno, or a copy that does not match its digest.
struct CopyFailure {
    int error = 0;
    std::string mismatch;  // the digest found, when that was the failure
};

// Copies `from` beside `to` under a temporary name and renames it over `to`,
// so that a reader sees the old file or the new one, never a part. With a
// digest, the copy must match it before it is renamed into place.
std::optional<CopyFailure> copy_over(const fs::path& from, const fs::path& to, mode_t mode,
                                     std::string_view digest = {}) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return CopyFailure{errno, {}};
    fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".kordo-update");
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return CopyFailure{e, {}};
    }
    int err = 0;
    std::vector<char> buf(0x20000);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { err = errno; break; }
        if (n == 0) break;
        for (ssize_t done = 0; done < n && !err;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno != EINTR) err = errno;
            if (w > 0) done += w;
        }
        if (err) break;
    }
    ::close(in);
    if (!err && ::fchmod(out, mode) != 0) err = errno;
    if (!err && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && !err) err = errno;
    if (!err && !digest.empty()) {
        auto actual = update::sha256_file(tmp);
        if (!actual || !core::equals_ignore_ascii_case(*actual, digest)) {
            ::unlink(tmp.c_str());
            return CopyFailure{0, actual ? *actual : actual.error()};
        }
    }
    if (!err && ::rename(tmp.c_str(), to.c_str()) != 0) err = errno;
    if (err) ::unlink(tmp.c_str());
    if (err) return CopyFailure{err, {}};
    return std::nullopt;
}

std::string executable_name() {
    if (auto p = executable_path(); p && !p->filename().empty()) return p->filename().string();
    return "kordo";
}

// One file the script installs: from staging to the installation, checked
// against its digest, and how to put it back.
struct ScriptCopy {
    fs::path staged, target;
    std::string sha256;
    std::string rel;                    // the manifest path, for the next start's message
    std::optional<fs::path> backup;     // none: the file is new and is removed again
    std::string backup_sha256;
    bool replaced_already = false;      // replaced by the program before it exited
};

std::string build_script(const fs::path& app_dir, const fs::path& staging, const fs::path& result,
                         std::string_view exe, std::string_view version, const std::vector<ScriptCopy>& copies) {
    std::string s;
    s += "#!/bin/sh\n";
    s += "# Kordo 增量更新：等旧进程彻底退出后覆盖文件并重启；任何一个文件失败都恢复全部文件。\n";
    s += "APPDIR=" + quote_sh(app_dir.string()) + "\n";
    s += "STAGING=" + quote_sh(staging.string()) + "\n";
    s += "RESULT=" + quote_sh(result.string()) + "\n";
    s += "VERSION=" + quote_sh(version) + "\n";
    s += "EXE=" + quote_sh(exe) + "\n";
    s += "OLDPID=\"$1\"\n";
    s += "TRIES=0\n";
    s += "while [ \"$TRIES\" -lt 30 ]; do\n";
    s += "  TRIES=$((TRIES + 1))\n";
    s += "  if [ -n \"$OLDPID\" ] && kill -0 \"$OLDPID\" 2>/dev/null; then sleep 1; else break; fi\n";
    s += "done\n";
    s += "sleep 1\n";
    // A copy that does not match its digest is never moved into place.
    s += "copy_retry() {\n";
    s += "  n=0\n";
    s += "  while [ \"$n\" -lt 10 ]; do\n";
    s += "    if cp -p -f -- \"$1\" \"$2.kordo-update\" 2>/dev/null; then\n";
    s += "      sum=$(sha256sum < \"$2.kordo-update\" 2>/dev/null)\n";
    s += "      if [ \"${sum%% *}\" != \"$3\" ]; then rm -f -- \"$2.kordo-update\"; return 1; fi\n";
    s += "      if mv -f -- \"$2.kordo-update\" \"$2\" 2>/dev/null; then return 0; fi\n";
    s += "    fi\n";
    s += "    rm -f -- \"$2.kordo-update\" 2>/dev/null\n";
    s += "    n=$((n + 1))\n";
    s += "    sleep 1\n";
    s += "  done\n";
    s += "  return 1\n";
    s += "}\n";
    s += "FAILED=\n";
    s += "BROKEN=\n";
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const auto& c = copies[i];
        // Files the program replaced already are new in place: they go back too.
        if (c.replaced_already) s += fmt::format("DONE_{}=1\n", i);
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const auto& c = copies[i];
        fs::path parent = c.target.has_parent_path() ? c.target.parent_path() : app_dir;
        s += "if [ -z \"$FAILED\" ]; then\n";
        s += "  mkdir -p -- " + quote_sh(parent.string()) + " 2>/dev/null\n";
        s += fmt::format("  if copy_retry {} {} {}; then DONE_{}=1; else FAILED={}; fi\n", quote_sh(c.staged.string()),
                         quote_sh(c.target.string()), quote_sh(core::ascii_lower(c.sha256)), i, quote_sh(c.rel));
        s += "fi\n";
    }
    s += "if [ -n \"$FAILED\" ]; then\n";
    for (std::size_t k = copies.size(); k-- > 0;) {
        const auto& c = copies[k];
        std::string undo = c.backup ? fmt::format("copy_retry {} {} {}", quote_sh(c.backup->string()),
                                                  quote_sh(c.target.string()), quote_sh(core::ascii_lower(c.backup_sha256)))
                                    : fmt::format("rm -f -- {}", quote_sh(c.target.string()));
        s += fmt::format("  if [ -n \"$DONE_{}\" ]; then {} || BROKEN={}; fi\n", k, undo, quote_sh(c.rel));
    }
    s += "  printf 'failed\\n%s\\n%s\\n%s\\n' \"$VERSION\" \"$FAILED\" \"$BROKEN\" > \"$RESULT.tmp\"\n";
    s += "else\n";
    s += "  rm -rf -- \"$STAGING\"\n";
    s += "  printf 'ok\\n%s\\n' \"$VERSION\" > \"$RESULT.tmp\"\n";
    s += "fi\n";
    s += "mv -f -- \"$RESULT.tmp\" \"$RESULT\"\n";
    s += "(\"$APPDIR/$EXE\" >/dev/null 2>&1 &)\n";
    s += "rm -f -- \"$0\"\n";
    return s;
}

struct ApplyResult {
    std::string version;
    std::vector<std::string> replaced, skipped;
    bool pending_restart = false;
    std::optional<std::string> script;
    std::string message;
};

void write_apply_result(json::Writer& w, const ApplyResult& r) {
    w.begin_object();
    w.member("version", r.version);
    w.key("replaced").begin_array();
    for (const auto& p : r.replaced) w.value(p);
    w.end_array();
    w.key("skipped").begin_array();
    for (const auto& p : r.skipped) w.value(p);
    w.end_array();
    w.member("pendingRestart", r.pending_restart);
    w.member("applierScript", r.script);
    w.member("message", r.message);
    w.end_object();
}

std::unexpected<store::AppError> apply_fail(std::string_view message) {
    return app_fail("update", fmt::format("应用更新失败：{}", message));
}

core::Result<void> make_dirs(const fs::path& dir, std::string_view what) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::fail(fmt::format("{}：{}：{}", what, dir.string(), core::os_error_text(ec.value())));
    return {};
}

// A replaced file and how to undo it.
struct Undo {
    fs::path target;
    std::optional<fs::path> backup;  // none: the file was new
};

// Puts back what the copy stage changed before a failure.
void roll_back(const std::vector<Undo>& undo) {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        if (it->backup) {
            (void)copy_over(*it->backup, it->target, target_mode(it->target, *it->backup));
        } else {
            std::error_code ec;
            fs::remove(it->target, ec);
        }
    }
}

AppResult<ApplyResult> run_update_apply(AppState& state, const std::optional<std::string>& base_arg) {
    auto plan = fetch_update_plan(state, base_arg);
    if (!plan) return std::unexpected(plan.error());
    ApplyResult out;
    out.version = plan->manifest.version;
    if (update::compare_versions(plan->manifest.version, update::CURRENT_VERSION) <= 0) {
        out.message = fmt::format("当前已是最新版本（{}）", update::CURRENT_VERSION);
        return out;
    }
    auto [count, total] = update::count_changed_files(plan->files);
    if (count == 0) {
        out.message = "文件已是最新，无需下载";
        return out;
    }
    auto app_dir = software_dir(state);
    if (!app_dir) return std::unexpected(app_dir.error());
    const fs::path staging = staging_dir(state);
    const fs::path backups = backup_dir(state);
    std::string base = plan->base_url;
    if (!base.ends_with('/')) base += '/';
    const std::string exe = executable_name();
    if (auto r = make_dirs(staging, "创建暂存目录失败"); !r) return apply_fail(r.error());

    std::vector<const update::ChangedFile*> changed;
    for (const auto& f : plan->files)
        if (f.reason != "same") changed.push_back(&f);

    // Download and verify everything first: a failure here changes nothing installed.
    for (const auto* f : changed) {
        auto rel = update::validate_plan_path(f->path);
        if (!rel) return apply_fail(rel.error());
        fs::path staged = staging / *rel;
        if (auto r = make_dirs(staged.parent_path(), "创建暂存目录失败"); !r) return apply_fail(r.error());
        std::string digest(core::trim(f->sha256));
        std::string url = update::append_query_param(update::join_url_path(base, f->path), "h", digest.substr(0, 12));
        if (f->size == 0) {
            // Nothing to fetch; the digest below still has to be the empty file's.
            std::ofstream empty(staged, std::ios::binary | std::ios::trunc);
            if (!empty) return apply_fail(fmt::format("创建下载文件失败：{}：{}", staged.string(), core::os_error_text(errno)));
        } else {
            // The signed size is the bound: a server sending more is cut off there.
            auto got = update::download_to_file(url, staged, 0, f->size,
                                                {update::transfer_deadline_ms(f->size), UPDATE_HTTPS_ONLY});
            if (!got) return apply_fail(fmt::format("下载失败：{}：{}", f->path, got.error()));
        }
        auto actual = update::sha256_file(staged);
        if (!actual) return apply_fail(actual.error());
        if (actual->size() != f->sha256.size() || !core::equals_ignore_ascii_case(*actual, f->sha256)) {
            std::error_code ec;
            fs::remove(staged, ec);
            return apply_fail(fmt::format("下载文件校验失败：{}（期望 {}，实际 {}）", f->path, f->sha256, *actual));
        }
    }

    // Copy stage; a failure puts every file replaced so far back.
    std::vector<Undo> undo;
    std::vector<ScriptCopy> script_copies;
    auto fail_back = [&](std::string message) {
        roll_back(undo);
        return apply_fail(message);
    };
    for (const auto* f : changed) {
        auto rel = update::validate_plan_path(f->path);
        if (!rel) return fail_back(rel.error());
        fs::path staged = staging / *rel;
        std::error_code ec;
        if (!fs::is_regular_file(staged, ec)) return fail_back(fmt::format("暂存文件不存在，无法应用：{}", staged.string()));
        fs::path target = *app_dir / *rel;
        // Checked in the plan; the folders may have changed since.
        if (lies_in_data_folder(state, target))
            return fail_back(fmt::format("更新清单里的文件位于数据目录中，已拒绝更新：{}", f->path));
        if (auto r = make_dirs(target.parent_path(), "创建应用目录失败"); !r) return fail_back(r.error());
        mode_t mode = target_mode(target, staged);
        // The script copies the staged file as it is: give it the final mode now.
        (void)::chmod(staged.c_str(), mode);
        ScriptCopy copy{staged, target, f->sha256, f->path, std::nullopt, {}, false};
        std::optional<fs::path> backup;
        if (fs::is_regular_file(target, ec)) {
            backup = backups / *rel;
            fs::create_directories(backup->parent_path(), ec);
            // Without a backup the file could not be put back: stop before touching it.
            if (auto e = copy_over(target, *backup, mode))
                return fail_back(fmt::format("备份文件失败：{}：{}", f->path, core::os_error_text(e->error)));
            auto backup_digest = update::sha256_file(*backup);
            if (!backup_digest) return fail_back(backup_digest.error());
            copy.backup = backup;
            copy.backup_sha256 = std::move(*backup_digest);
        }
        auto e = copy_over(staged, target, mode, f->sha256);
        copy.replaced_already = !e;
        script_copies.push_back(std::move(copy));
        if (!e) {
            out.replaced.push_back(f->path);
            undo.push_back({target, backup});
        } else if (!e->mismatch.empty()) {
            return fail_back(fmt::format("下载文件校验失败：{}（期望 {}，实际 {}）", f->path, f->sha256, e->mismatch));
        } else if (deferrable(e->error)) {
            out.skipped.push_back(f->path);
            out.pending_restart = true;
        } else {
            return fail_back(fmt::format("替换文件失败：{}：{}", f->path, core::os_error_text(e->error)));
        }
    }

    if (out.pending_restart) {
        if (auto r = make_dirs(script_path(state).parent_path(), "创建暂存目录失败"); !r) return fail_back(r.error());
        if (core::trim(exe).empty()) return fail_back("生成更新脚本时缺少主程序名");
        fs::path script = script_path(state);
        std::string text = build_script(*app_dir, staging, result_path(state), core::trim(exe), out.version,
                                        script_copies);
        std::ofstream file(script, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.close();
        if (!file) return fail_back(fmt::format("写入更新脚本失败：{}：{}", script.string(), core::os_error_text(errno)));
        out.script = script.string();
    } else {
        // Everything is in place: the staged copies have done their work.
        std::error_code ec;
        fs::remove_all(staging, ec);
    }
    {
        auto g = state.conn.lock();
        if (!g) return std::unexpected(g.error());
        // A pending update has its version recorded by the next start, once the script has installed every file.
        if (out.script) write_setting_json(**g, "update.pendingScript", json::Value::make_string(*out.script));
        else write_setting_json(**g, "update.lastVersion", json::Value::make_string(out.version));
    }
    out.message = out.pending_restart
                      ? fmt::format("已下载并校验 {} 个文件（{}），主程序需要重启后完成替换", count,
                                    update::human_size(total))
                      : fmt::format("已更新到 v{}（{} 个文件，{}）", plain_version(out.version), out.replaced.size(),
                                    update::human_size(total));
    return out;
}

}  // namespace

std::optional<std::string> settle_finished_update(AppState& state) {
    // Taken under a name of this process's own, so that two starts never both act on it.
    const fs::path result = result_path(state);
    const fs::path claimed = result.string() + fmt::format(".{}", ::getpid());
    if (::rename(result.c_str(), claimed.c_str()) != 0) return std::nullopt;
    std::ifstream in(claimed, std::ios::binary);
    std::string outcome, version, failed, broken;
    std::getline(in, outcome);
    std::getline(in, version);
    std::getline(in, failed);
    std::getline(in, broken);
    in.close();
    std::error_code ec;
    fs::remove(claimed, ec);
    if (outcome == "ok") {
        if (auto g = state.conn.lock()) write_setting_json(**g, "update.lastVersion", json::Value::make_string(version));
        return std::nullopt;
    }
    if (outcome != "failed") return std::nullopt;  // not what the script writes: nothing to say
    if (!broken.empty()) {
        return fmt::format("更新到 v{} 未能完成：无法替换 {}，且 {} 未能恢复为更新前的版本，请重新安装本程序",
                           plain_version(version), failed, broken);
    }
    return fmt::format("更新到 v{} 未能完成：无法替换 {}，所有文件已恢复为更新前的版本，请稍后重新检查更新",
                       plain_version(version), failed);
}

namespace {

void clear_pending_script(AppState& state) {
    auto g = state.conn.lock();
    if (!g) return;
    (void)(*g)->execute("DELETE FROM settings WHERE key = ?1", std::string_view("update.pendingScript"));
}

AppResult<void> restart_update(AppState& state) {
    std::optional<std::string> script;
    if (auto g = state.conn.lock()) script = read_setting_string(**g, "update.pendingScript");
    std::error_code ec;
    // Only the script this program wrote is ever run, whatever the setting names.
    if (!script || fs::path(*script) != script_path(state) || !fs::exists(*script, ec))
        return app_fail("update", "没有待执行的更新，请先检查并应用更新");
    if (!fs::exists(*script, ec)) {
        clear_pending_script(state);
        return app_fail("update", "更新脚本已不存在，请重新应用更新");
    }
    auto started = platform::spawn_detached({"/bin/sh", *script, std::to_string(::getpid())});
    if (!started) return app_fail("update", fmt::format("启动更新脚本失败：{}", started.error()));
    clear_pending_script(state);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // The script waits for this process to end before it replaces files.
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();
    return {};
}

const bool registered = [] {
    register_command({"apply_update", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(base, args.opt_text("baseUrl"));
                          return Answer::from(run_update_apply(state, *base), write_apply_result);
                      }});
    register_command({"restart_update", Mode::Sync, [](const Args&, AppState& state) {
                          auto r = restart_update(state);
                          return r ? Answer::null() : Answer::error(r.error());
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
