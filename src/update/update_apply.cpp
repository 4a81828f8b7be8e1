// Applying an update: every changed file is downloaded into the staging
// folder (never more bytes than the signed manifest gives) and verified against
// the manifest digest before the first installed file is touched; then each is
// copied over the installation (the previous copy kept in the backup folder).
//
// An update is all or nothing. Before the first installed file changes, a
// journal names every file with its new and its previous digest. When one file
// cannot be replaced while the program runs, the files replaced so far are put
// back and a shell script replaces all of them once the program has exited; a
// file the script cannot install makes it put every file back. Whatever ends
// the program or the script part-way, the next start reads the journal and the
// files on disk and either finishes the update (every file already new) or
// puts every file back, and tells the user which. The version is recorded
// only once every file is in place.
//
// Staging, backups, the journal and the script live under "updates" in the
// data folder, where no manifest path may lead (the plan refuses those); every
// copy is checked against its digest once more just before it takes the
// installed file's place.
//
// Whoever can write the data folder can put anything there, so nothing found
// under "updates" is taken on trust: state files are opened without following
// links and without waiting, and only regular files are read; a journal is
// acted on only when its digest is the one the program kept beside the
// installed files, every path it names is one an update could have written
// (inside the installation, through no link, not in the data folder) and every
// backup it would use matches its digest; the script run after a restart is
// written afresh from that checked journal; temporary files are always created
// new, never opened through whatever stands at their name.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/try_file_lock.hpp"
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
// then for a failure the file it could not install, one it could not put back,
// and why the first failed ("folder" when a folder stands where the file goes).
constexpr std::string_view RESULT_NAME = "update_result";
// The record of an update whose files are being replaced or wait for the
// script (JSON, written only by the program).
constexpr std::string_view JOURNAL_NAME = "update_journal";
// Made by the script before it replaces the first file.
constexpr std::string_view INSTALLING_NAME = "update_installing";
// Held (flock) by whoever is changing installed files: a process applying an
// update, the script, a start settling what was left. Released by the system
// when its holder dies, so a lock nobody holds means nobody is at work.
constexpr std::string_view LOCK_NAME = "update.lock";
// The digest of the journal, kept in the installation folder: whoever can
// write only the data folder cannot make a journal the program would act on.
constexpr std::string_view SEAL_NAME = ".kordo-update-journal.sha256";
// A journal names each file with two digests: far below this for any installation.
constexpr std::size_t MAX_JOURNAL_BYTES = 32u << 20;
constexpr std::size_t MAX_RESULT_BYTES = 64u << 10;

fs::path updates_dir(const AppState& state) { return state.root / "updates"; }
fs::path staging_dir(const AppState& state) { return updates_dir(state) / "staging"; }
fs::path backup_dir(const AppState& state) { return updates_dir(state) / "backup"; }
fs::path script_path(const AppState& state) { return updates_dir(state) / SCRIPT_NAME; }
fs::path result_path(const AppState& state) { return updates_dir(state) / RESULT_NAME; }
fs::path journal_path(const AppState& state) { return updates_dir(state) / JOURNAL_NAME; }
fs::path installing_path(const AppState& state) { return updates_dir(state) / INSTALLING_NAME; }
fs::path lock_path(const AppState& state) { return updates_dir(state) / LOCK_NAME; }
fs::path seal_path(const fs::path& app_dir) { return app_dir / SEAL_NAME; }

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

// Removes whatever stands at `p` (a link itself, never what it leads to).
void remove_entry(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// The update lock, taken without waiting; held until destroyed. Something
// other than a regular file at its name (a folder, a link, a FIFO) could never
// be locked and would stop every update for ever: it is removed and a lock file
// made afresh, and `found`, when given, says what was there.
core::TryFileLock update_lock(const AppState& state, std::vector<std::string>* found = nullptr) {
    const fs::path path = lock_path(state);
    if (auto odd = update::odd_entry_kind(path)) {
        remove_entry(path);
        if (found) found->push_back(fmt::format("更新锁文件 {} 是一个{}，不是程序建的文件，已删除并重建", path.string(), *odd));
    }
    return core::TryFileLock(path);
}

// The name a file is written under beside `to` before it takes its place.
fs::path temp_name(const fs::path& to) { return to.parent_path() / ("." + to.filename().string() + ".kordo-update"); }

// The mode a replaced file gets: the installed file's, else executable for
// programs and scripts, else plain.
mode_t target_mode(const fs::path& target, const fs::path& staged) {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    char magic[4] = {};
    ssize_t got = 0;
    if (auto fd = update::open_regular_file(staged, false)) {
        got = ::read(*fd, magic, sizeof magic);
        ::close(*fd);
    }
    if (got >= 2 && (std::string_view(magic, 4) == "\x7f" "ELF" || std::string_view(magic, 2) == "#!")) return 0755;
    return 0644;
}

// What went wrong with a copy: an errno, or a copy that does not match its digest.
struct CopyFailure {
    int error = 0;
    std::string mismatch;  // the digest found, when that was the failure
};

// Copies `from` beside `to` under a temporary name and renames it over `to`,
// so that a reader sees the old file or the new one, never a part. With a
// digest, the copy must match it before it is renamed into place. `from` must
// be a regular file; a link is followed only for an installed file
// (`follow`), never for the update's own copies.
std::optional<CopyFailure> copy_over(const fs::path& from, const fs::path& to, mode_t mode,
                                     std::string_view digest = {}, bool follow = false) {
    auto opened = update::open_regular_file(from, follow);
    if (!opened) return CopyFailure{opened.error(), {}};
    const int in = *opened;
    const fs::path tmp = temp_name(to);
    auto created = update::create_new_file(tmp, 0600);
    if (!created) {
        ::close(in);
        return CopyFailure{created.error(), {}};
    }
    const int out = *created;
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

// One file of an update: where it goes, its digest, and how to put it back.
struct UpdateFile {
    std::string rel;  // the manifest path, for messages
    fs::path staged, target;
    std::string sha256;              // lower case
    std::optional<fs::path> backup;  // none: the file is new and is removed again
    std::string backup_sha256;
};

// What an unfinished update left on disk. The paths follow from the manifest
// paths, so only those are kept.
struct Journal {
    std::string version;
    // "applying": the program is replacing files; "pending": every file is old
    // again and the script waits for `restart_update`.
    std::string stage;
    bool told = false;  // the user has heard that the update waits
    std::vector<UpdateFile> files;
};

UpdateFile update_file(const AppState& state, const fs::path& app_dir, const fs::path& rel, std::string path,
                       std::string_view sha256) {
    return {std::move(path), staging_dir(state) / rel, app_dir / rel, core::ascii_lower(core::trim(sha256)),
            std::nullopt, {}};
}

// Writes a small file so that it is there whole or not at all, also after a
// power loss; `what` names it in the error ("写入更新记录失败").
core::Result<void> write_whole(const fs::path& path, std::string_view text, std::string_view what = "写入更新记录失败") {
    const fs::path tmp = path.string() + ".tmp";
    auto created = update::create_new_file(tmp, 0600);
    int fd = created ? *created : -1;
    int err = created ? 0 : created.error();
    if (!err)
        if (auto w = core::write_all_fd(fd, text); !w) err = w.error();
    if (!err && ::fsync(fd) != 0) err = errno;
    if (fd >= 0 && ::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return core::fail(fmt::format("{}：{}：{}", what, path.string(), core::os_error_text(err)));
    }
    if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

// The journal, and its digest in the installation folder first: a kill
// between the two leaves a journal that is not acted on, and every journal is
// written while no installed file differs from what the one before it said.
core::Result<void> write_journal(const AppState& state, const fs::path& app_dir, const Journal& j) {
    json::Writer w;
    w.begin_object();
    w.member("version", j.version).member("stage", j.stage).member("told", j.told);
    w.key("files").begin_array();
    for (const auto& f : j.files) {
        w.begin_object();
        w.member("path", f.rel).member("sha256", f.sha256);
        w.member("backupSha256", f.backup ? std::optional<std::string>(f.backup_sha256) : std::nullopt);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    if (auto r = write_whole(seal_path(app_dir), core::sha256_hex(w.str())); !r) return r;
    return write_whole(journal_path(state), w.str());
}

void remove_journal(const AppState& state, const fs::path& app_dir) {
    remove_entry(journal_path(state));
    ::unlink(seal_path(app_dir).c_str());
}

bool is_digest(std::string_view s) {
    return s.size() == 64 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The journal as the program wrote it, none when there is none, or why it
// cannot be what the program wrote: something other than a regular file, cut
// or garbled, or naming a path no update could have written to. Nothing is
// acted on before every file of it has passed.
core::Result<std::optional<Journal>> read_journal(const AppState& state, const fs::path& app_dir) {
    auto text = update::read_own_file(journal_path(state), MAX_JOURNAL_BYTES);
    if (!text) return core::fail(fmt::format("它{}", text.error()));
    if (!*text) return std::optional<Journal>();
    auto seal = update::read_own_file(seal_path(app_dir), 256);
    if (!seal || !*seal || core::trim(**seal) != core::sha256_hex(**text))
        return core::fail(fmt::format("安装目录里没有与它相符的校验记录（{}），它不是本程序写下的", seal_path(app_dir).string()));
    const auto garbled = core::fail("它的内容不完整或已损坏");
    auto v = json::parse(**text);
    if (!v || !v->is_object()) return garbled;
    const auto* version = v->find("version");
    const auto* stage = v->find("stage");
    const auto* told = v->find("told");
    const auto* files = v->find("files");
    if (!version || !version->is_string() || core::trim(version->string).empty() || !stage || !stage->is_string() ||
        (stage->string != "applying" && stage->string != "pending") || !told || told->kind != json::Kind::Bool ||
        !files || !files->is_array() || files->array.empty())
        return garbled;
    Journal j{version->string, stage->string, told->boolean, {}};
    const DataFolder data(state);
    std::set<std::string> seen;
    const fs::path updates_rel = updates_dir(state).lexically_relative(state.root);
    for (const auto& f : files->array) {
        const auto* path = f.find("path");
        const auto* sha = f.find("sha256");
        const auto* backup = f.find("backupSha256");
        if (!path || !path->is_string() || !sha || !sha->is_string() || !is_digest(sha->string) || !backup ||
            !(backup->is_null() || (backup->is_string() && is_digest(backup->string))) || !seen.insert(path->string).second)
            return garbled;
        auto checked = update::check_manifest_path(path->string);
        auto rel = update::validate_plan_path(path->string);
        if (!checked || !rel || *checked != path->string)
            return core::fail(fmt::format("其中的路径 {} 不是安装目录里的相对路径", path->string));
        UpdateFile file = update_file(state, app_dir, *rel, path->string, sha->string);
        if (auto link = update::link_below(app_dir, *rel))
            return core::fail(fmt::format("其中的路径 {} 经过符号链接 {}", path->string, link->string()));
        if (data.holds(file.target))
            return core::fail(fmt::format("其中的路径 {} 位于数据目录中", path->string));
        if (backup->is_string()) {
            file.backup = backup_dir(state) / *rel;
            file.backup_sha256 = backup->string;
        }
        // The update's own copies lie in folders it made, never behind a link.
        for (const fs::path& own : {updates_rel / "staging" / *rel, updates_rel / "backup" / *rel})
            if (auto link = update::link_below(state.root, own))
                return core::fail(fmt::format("其中的路径 {} 的暂存或备份副本经过符号链接 {}", path->string, link->string()));
        j.files.push_back(std::move(file));
    }
    return std::optional<Journal>(std::move(j));
}

enum class FileState { old_copy, new_copy, other };

FileState state_of(const UpdateFile& f) {
    std::error_code ec;
    const auto st = fs::symlink_status(f.target, ec);
    std::optional<std::string> digest;
    if (fs::is_regular_file(st))
        if (auto d = update::sha256_file(f.target)) digest = std::move(*d);
    if (digest && core::equals_ignore_ascii_case(*digest, f.sha256)) return FileState::new_copy;
    // A file the update adds is as before unless its new copy is there; an
    // update never removes a file it replaces.
    if (!f.backup) return FileState::old_copy;
    if (digest && core::equals_ignore_ascii_case(*digest, f.backup_sha256)) return FileState::old_copy;
    return FileState::other;
}

bool all_in(const std::vector<UpdateFile>& files, FileState wanted) {
    return std::ranges::all_of(files, [&](const UpdateFile& f) { return state_of(f) == wanted; });
}

// Puts every file that is not as before the update back, last first; answers
// the manifest paths of those that could not be put back.
std::vector<std::string> put_back(const std::vector<UpdateFile>& files) {
    std::vector<std::string> broken;
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (state_of(*it) == FileState::old_copy) continue;
        bool ok = false;
        if (it->backup) {
            ok = !copy_over(*it->backup, it->target, target_mode(it->target, *it->backup), it->backup_sha256);
        } else {
            std::error_code ec;
            ok = fs::remove(it->target, ec) && !ec;
        }
        if (!ok) broken.push_back(it->rel);
    }
    return broken;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : "、") + i;
    return out;
}

std::string build_script(const AppState& state, const fs::path& app_dir, std::string_view exe,
                         std::string_view version, const std::vector<UpdateFile>& files) {
    std::string s;
    s += "#!/bin/sh\n";
    s += "# Kordo 增量更新：等旧进程彻底退出后覆盖文件并重启；任何一个文件失败都恢复全部文件。\n";
    s += "APPDIR=" + quote_sh(app_dir.string()) + "\n";
    s += "STAGING=" + quote_sh(staging_dir(state).string()) + "\n";
    s += "RESULT=" + quote_sh(result_path(state).string()) + "\n";
    s += "JOURNAL=" + quote_sh(journal_path(state).string()) + "\n";
    s += "SEAL=" + quote_sh(seal_path(app_dir).string()) + "\n";
    s += "MARK=" + quote_sh(installing_path(state).string()) + "\n";
    s += "LOCK=" + quote_sh(lock_path(state).string()) + "\n";
    s += "VERSION=" + quote_sh(version) + "\n";
    s += "EXE=" + quote_sh(exe) + "\n";
    s += "OLDPID=\"$1\"\n";
    // The lock first, so that no start takes what is left here for an
    // abandoned update while this waits; it is released when the script ends,
    // however it ends. Without it in time, nothing is touched.
    s += "exec 9>>\"$LOCK\"\n";
    s += "if command -v flock >/dev/null 2>&1 && ! flock -w 60 9; then\n";
    s += "  exec 9>&-\n";
    s += "  (\"$APPDIR/$EXE\" >/dev/null 2>&1 &)\n";
    s += "  exit 1\n";
    s += "fi\n";
    s += "TRIES=0\n";
    s += "while [ \"$TRIES\" -lt 30 ]; do\n";
    s += "  TRIES=$((TRIES + 1))\n";
    s += "  if [ -n \"$OLDPID\" ] && kill -0 \"$OLDPID\" 2>/dev/null; then sleep 1 9>&-; else break; fi\n";
    s += "done\n";
    s += "sleep 1 9>&-\n";
    // Every file this writes is made new (noclobber creates with O_EXCL) after
    // removing what stands at its name, so that nothing planted there (a link,
    // a second name of the library) is written through.
    s += "new_file() { rm -f -- \"$1\" 2>/dev/null; (set -C; cat > \"$1\") 2>/dev/null; }\n";
    // From here on an interruption is settled by the next start.
    s += "new_file \"$MARK\" < /dev/null\n";
    // A copy that does not match its digest is never moved into place, and a
    // folder where the file goes is refused: nothing is moved into it. Only a
    // regular file is copied: a FIFO would stop the script for ever.
    s += "REASON=\n";
    s += "copy_retry() {\n";
    s += "  n=0\n";
    s += "  while [ \"$n\" -lt 10 ]; do\n";
    s += "    if [ -d \"$2\" ]; then REASON=folder; return 1; fi\n";
    s += "    if [ -f \"$1\" ] && [ ! -h \"$1\" ] && new_file \"$5\" < \"$1\" && chmod \"$4\" -- \"$5\" 2>/dev/null; then\n";
    s += "      sum=$(sha256sum < \"$5\" 2>/dev/null)\n";
    s += "      if [ \"${sum%% *}\" != \"$3\" ]; then rm -f -- \"$5\"; return 1; fi\n";
    s += "      sync -- \"$5\" 2>/dev/null\n";
    s += "      if mv -f -T -- \"$5\" \"$2\" 2>/dev/null; then return 0; fi\n";
    s += "    fi\n";
    s += "    rm -f -- \"$5\" 2>/dev/null\n";
    s += "    n=$((n + 1))\n";
    s += "    sleep 1 9>&-\n";
    s += "  done\n";
    s += "  return 1\n";
    s += "}\n";
    s += "FAILED=\n";
    s += "BROKEN=\n";
    const auto copy = [](const fs::path& from, const UpdateFile& f, std::string_view digest) {
        return fmt::format("copy_retry {} {} {} {:o} {}", quote_sh(from.string()), quote_sh(f.target.string()),
                           quote_sh(digest), target_mode(f.target, f.staged), quote_sh(temp_name(f.target).string()));
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        fs::path parent = f.target.has_parent_path() ? f.target.parent_path() : app_dir;
        s += "if [ -z \"$FAILED\" ]; then\n";
        s += "  mkdir -p -- " + quote_sh(parent.string()) + " 2>/dev/null\n";
        s += fmt::format("  if {}; then DONE_{}=1; else FAILED={}; fi\n", copy(f.staged, f, f.sha256), i, quote_sh(f.rel));
        s += "fi\n";
    }
    s += "if [ -n \"$FAILED\" ]; then\n";
    s += "  WHY=\"$REASON\"\n";
    for (std::size_t k = files.size(); k-- > 0;) {
        const auto& f = files[k];
        std::string undo = f.backup ? copy(*f.backup, f, core::ascii_lower(f.backup_sha256))
                                    : fmt::format("rm -f -- {}", quote_sh(f.target.string()));
        s += fmt::format("  if [ -n \"$DONE_{}\" ]; then {} || BROKEN={}; fi\n", k, undo, quote_sh(f.rel));
    }
    s += "  printf 'failed\\n%s\\n%s\\n%s\\n%s\\n' \"$VERSION\" \"$FAILED\" \"$BROKEN\" \"$WHY\" | new_file \"$RESULT.tmp\"\n";
    s += "else\n";
    s += "  printf 'ok\\n%s\\n' \"$VERSION\" | new_file \"$RESULT.tmp\"\n";
    s += "fi\n";
    s += "sync -- \"$RESULT.tmp\" 2>/dev/null\n";
    s += "mv -f -T -- \"$RESULT.tmp\" \"$RESULT\"\n";
    // The outcome is written: what the journal and the mark said is settled.
    s += "rm -f -- \"$JOURNAL\" \"$SEAL\" \"$MARK\"\n";
    s += "if [ -z \"$FAILED\" ]; then rm -rf -- \"$STAGING\"; fi\n";
    s += "exec 9>&-\n";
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

void clear_pending_script(AppState& state) {
    auto g = state.conn.lock();
    if (!g) return;
    (void)(*g)->execute("DELETE FROM settings WHERE key = ?1", std::string_view("update.pendingScript"));
}

// Makes sure "updates" is a folder of its own: a link there would carry the
// journal, the script and the staged copies elsewhere. Answers what was found
// instead, when something was.
std::optional<std::string> own_updates_dir(const AppState& state) {
    const fs::path dir = updates_dir(state);
    auto odd = update::odd_entry_kind(dir);
    if (odd == "文件夹") odd.reset();
    std::optional<std::string> found;
    std::error_code ec;
    if (odd || fs::is_regular_file(fs::symlink_status(dir, ec))) {
        remove_entry(dir);
        found = fmt::format("更新文件夹 {} 是一个{}，不是程序建的文件夹，已删除", dir.string(), odd ? *odd : "普通文件");
    }
    fs::create_directories(dir, ec);
    return found;
}

// Forgets an update that waited for a restart: its journal says every file is as before.
void drop_pending_update(AppState& state, const fs::path& app_dir) {
    clear_pending_script(state);
    remove_entry(script_path(state));
    remove_journal(state, app_dir);
}

// True while the journal describes an update that an interruption left
// half-done: only a start settles that.
bool interrupted_update(const AppState& state) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(installing_path(state), ec))) return true;
    auto text = update::read_own_file(journal_path(state), MAX_JOURNAL_BYTES);
    if (!text) return true;  // not a file the program wrote: the next start reports it
    if (!*text) return false;
    auto v = json::parse(**text);
    const auto* stage = v ? v->find("stage") : nullptr;
    return !(stage && stage->is_string() && stage->string == "pending");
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
    own_updates_dir(state);
    // One run at a time from here: two would share the staging folder.
    const auto lock = update_lock(state);
    if (!lock) return apply_fail("另一个 Kordo 进程正在更新本程序，请等它完成后再试");
    if (interrupted_update(state)) return apply_fail("上一次更新被中断，还没有收尾，请重启本程序后再试");
    // Whatever an earlier run left in the staging and backup folders (an update
    // that waited for a restart is replaced by this one) is of no use now, and
    // anyone who can write the data folder could have put it there.
    drop_pending_update(state, *app_dir);
    remove_entry(staging);
    remove_entry(backups);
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
            auto empty = update::create_new_file(staged, 0600);
            if (!empty) return apply_fail(fmt::format("创建下载文件失败：{}：{}", staged.string(), core::os_error_text(empty.error())));
            ::close(*empty);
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

    // Everything is checked and backed up before the first installed file changes.
    const DataFolder data(state);
    Journal journal{out.version, "applying", false, {}};
    std::vector<mode_t> modes;
    for (const auto* f : changed) {
        auto rel = update::validate_plan_path(f->path);
        if (!rel) return apply_fail(rel.error());
        UpdateFile file = update_file(state, *app_dir, *rel, f->path, f->sha256);
        std::error_code ec;
        if (!fs::is_regular_file(file.staged, ec))
            return apply_fail(fmt::format("暂存文件不存在，无法应用：{}", file.staged.string()));
        // Checked in the plan; the folders may have changed since.
        if (data.holds(file.target))
            return apply_fail(fmt::format("更新清单里的文件位于数据目录中，已拒绝更新：{}", f->path));
        if (fs::is_directory(file.target, ec))
            return apply_fail(fmt::format("替换文件失败：{}：{}", f->path, core::os_error_text(EISDIR)));
        if (auto r = make_dirs(file.target.parent_path(), "创建应用目录失败"); !r) return apply_fail(r.error());
        mode_t mode = target_mode(file.target, file.staged);
        // The script copies the staged file as it is: give it the final mode now.
        (void)::chmod(file.staged.c_str(), mode);
        if (fs::is_regular_file(file.target, ec)) {
            fs::path backup = backups / *rel;
            fs::create_directories(backup.parent_path(), ec);
            // Without a backup the file could not be put back: stop before touching it.
            if (auto e = copy_over(file.target, backup, mode, {}, true))
                return apply_fail(fmt::format("备份文件失败：{}：{}", f->path, core::os_error_text(e->error)));
            auto backup_digest = update::sha256_file(backup);
            if (!backup_digest) return apply_fail(backup_digest.error());
            file.backup = backup;
            file.backup_sha256 = std::move(*backup_digest);
        }
        journal.files.push_back(std::move(file));
        modes.push_back(mode);
    }
    if (auto r = write_journal(state, *app_dir, journal); !r) return apply_fail(r.error());

    // Copy stage. A file that cannot be replaced now puts back those replaced
    // before it: either the program replaces every file, or the script does.
    std::optional<std::string> failure;
    std::size_t replaced = 0;
    for (; replaced < journal.files.size(); ++replaced) {
        const auto& file = journal.files[replaced];
        auto e = copy_over(file.staged, file.target, modes[replaced], file.sha256);
        if (!e) continue;
        if (!e->mismatch.empty()) {
            failure = fmt::format("下载文件校验失败：{}（期望 {}，实际 {}）", file.rel, file.sha256, e->mismatch);
        } else {
            failure = fmt::format("替换文件失败：{}：{}", file.rel, core::os_error_text(e->error));
            out.pending_restart = deferrable(e->error);
        }
        break;
    }
    if (failure) {
        auto broken = put_back(journal.files);
        if (!broken.empty()) {
            // The journal stays: the next start puts them back.
            return apply_fail(fmt::format("{}；{} 未能恢复为更新前的版本，下次启动时会再试", *failure, joined(broken)));
        }
        if (!out.pending_restart) {
            remove_journal(state, *app_dir);
            return apply_fail(replaced > 0 ? *failure + "；已替换的文件都已恢复为更新前的版本" : *failure);
        }
    }

    if (out.pending_restart) {
        // Every file is as before; the script replaces them all.
        auto undo = [&](std::string message) {
            remove_journal(state, *app_dir);
            return apply_fail(message);
        };
        for (const auto& f : journal.files) out.skipped.push_back(f.rel);
        if (core::trim(exe).empty()) return undo("生成更新脚本时缺少主程序名");
        fs::path script = script_path(state);
        std::string text = build_script(state, *app_dir, core::trim(exe), out.version, journal.files);
        if (auto r = write_whole(script, text, "写入更新脚本失败"); !r) return undo(r.error());
        journal.stage = "pending";
        if (auto r = write_journal(state, *app_dir, journal); !r) return undo(r.error());
        out.script = script.string();
    } else {
        for (const auto& f : journal.files) out.replaced.push_back(f.rel);
        // Everything is in place: the staged copies and the journal have done their work.
        remove_journal(state, *app_dir);
        std::error_code ec;
        fs::remove_all(staging, ec);
    }
    {
        auto g = state.conn.lock();
        if (!g) return std::unexpected(g.error());
        // A pending update has its version recorded once the script has installed every file.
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

// The words for what the script left, and takes it; none when it left nothing.
std::optional<std::string> take_script_result(AppState& state, bool& found) {
    // Taken under a name of this process's own, so that two starts never both act on it.
    const fs::path result = result_path(state);
    const fs::path claimed = result.string() + fmt::format(".{}", ::getpid());
    found = ::rename(result.c_str(), claimed.c_str()) == 0;
    if (!found) return std::nullopt;
    auto text = update::read_own_file(claimed, MAX_RESULT_BYTES);
    remove_entry(claimed);
    if (!text || !*text) {
        const std::string why = text ? std::string("已不存在") : "无法读取：它" + text.error();
        return fmt::format("更新脚本留下的结果 {} {}，已删除；无法得知上次更新是否完成，如程序运行不正常，请重新安装本程序",
                           result.string(), why);
    }
    std::istringstream in(**text);
    std::string outcome, version, failed, broken, reason;
    std::getline(in, outcome);
    std::getline(in, version);
    std::getline(in, failed);
    std::getline(in, broken);
    std::getline(in, reason);
    if (outcome == "ok") {
        if (auto g = state.conn.lock()) write_setting_json(**g, "update.lastVersion", json::Value::make_string(version));
        return std::nullopt;
    }
    if (outcome != "failed") return std::nullopt;  // not what the script writes: nothing to say
    const std::string what = reason == "folder" ? fmt::format("{} 在安装目录里是一个文件夹，不能用文件替换", failed)
                                                : fmt::format("无法替换 {}", failed);
    if (!broken.empty()) {
        return fmt::format("更新到 v{} 未能完成：{}，且 {} 未能恢复为更新前的版本，请重新安装本程序",
                           plain_version(version), what, broken);
    }
    return fmt::format("更新到 v{} 未能完成：{}，所有文件已恢复为更新前的版本，请稍后重新检查更新",
                       plain_version(version), what);
}

// What a journal that cannot be the program's own leads to: nothing is changed
// after it, and the user hears why.
std::string dropped_journal_words(const AppState& state, std::string_view why) {
    return fmt::format("上次更新留下的更新记录 {} 不可采用：{}。已删除这份记录，没有据此改动任何文件；"
                       "如程序运行不正常，请重新安装本程序",
                       journal_path(state).string(), why);
}

// The first backup that putting the files back would use and that is not the
// copy the journal recorded (missing, not a regular file, another digest).
std::optional<std::string> unusable_backup(const Journal& j) {
    for (const auto& f : j.files) {
        if (!f.backup || state_of(f) == FileState::old_copy) continue;
        auto d = update::sha256_file(*f.backup);
        if (!d) return fmt::format("{} 的备份无法使用：{}", f.rel, d.error());
        if (*d != f.backup_sha256) return fmt::format("{} 的备份 {} 与记录的摘要不符", f.rel, f.backup->string());
    }
    return std::nullopt;
}

// Names that a process killed part-way leaves behind: the temporary copies of
// the state files, and those beside each file of a journal that checked out.
void sweep_leftovers(const AppState& state, const fs::path& app_dir, const std::optional<Journal>& journal) {
    for (std::string_view name : {"update_journal.tmp", "update_result.tmp", "apply_update.sh.tmp"})
        remove_entry(updates_dir(state) / name);
    ::unlink((seal_path(app_dir).string() + ".tmp").c_str());
    std::error_code ec;
    const std::string claimed = std::string(RESULT_NAME) + ".";
    for (fs::directory_iterator it(updates_dir(state), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > claimed.size() && name.starts_with(claimed) &&
            name.find_first_not_of("0123456789", claimed.size()) == std::string::npos)
            remove_entry(it->path());
    }
    if (!journal) return;
    for (const auto& f : journal->files) {
        ::unlink(temp_name(f.target).c_str());
        if (f.backup) ::unlink(temp_name(*f.backup).c_str());
    }
}

}  // namespace

std::optional<std::string> settle_finished_update(AppState& state) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(updates_dir(state), ec))) return std::nullopt;  // no update ever ran
    std::vector<std::string> said;
    if (auto found = own_updates_dir(state)) said.push_back(*found);
    const auto tell = [&](std::optional<std::string> words) -> std::optional<std::string> {
        if (words) said.push_back(std::move(*words));
        if (said.empty()) return std::nullopt;
        std::string out;
        for (const auto& w : said) out += (out.empty() ? "" : "\n") + w;
        return out;
    };
    // Whoever holds the lock is at work on the installation and reports itself.
    const auto lock = update_lock(state, &said);
    if (!lock) return tell(std::nullopt);
    auto app_dir = software_dir(state);
    if (!app_dir) return tell(std::nullopt);
    bool found = false;
    auto notice = take_script_result(state, found);
    if (found) {
        // The script ended and said how: what it worked from is done with.
        remove_journal(state, *app_dir);
        remove_entry(installing_path(state));
        sweep_leftovers(state, *app_dir, std::nullopt);
        return tell(notice);
    }
    auto journal = read_journal(state, *app_dir);
    std::optional<std::string> refused;
    if (!journal) refused = journal.error();
    else if (*journal && !all_in((*journal)->files, FileState::new_copy)) refused = unusable_backup(**journal);
    if (refused) {
        // Not what the program wrote, or not enough to put the files back:
        // nothing is done after it, and it must not stop the next update.
        drop_pending_update(state, *app_dir);
        remove_entry(installing_path(state));
        sweep_leftovers(state, *app_dir, std::nullopt);
        return tell(dropped_journal_words(state, *refused));
    }
    sweep_leftovers(state, *app_dir, *journal);
    if (!*journal) {
        // No update under way: a mark, a digest or staged downloads without a
        // journal are what a killed run left.
        remove_entry(installing_path(state));
        remove_entry(staging_dir(state));
        ::unlink(seal_path(*app_dir).c_str());
        return tell(std::nullopt);
    }
    Journal& j = **journal;
    const std::string version(plain_version(j.version));
    const bool installing = fs::exists(fs::symlink_status(installing_path(state), ec));
    if (j.stage == "pending" && !installing) {
        std::optional<std::string> named;
        if (auto g = state.conn.lock()) named = read_setting_string(**g, "update.pendingScript");
        // Still waiting for `restart_update`, every file as before: said once.
        if (named && fs::path(*named) == script_path(state) && fs::exists(fs::symlink_status(script_path(state), ec)) &&
            all_in(j.files, FileState::old_copy)) {
            if (j.told) return tell(std::nullopt);
            j.told = true;
            (void)write_journal(state, *app_dir, j);
            return tell(fmt::format("更新到 v{} 已下载，但程序没有重启，所以还没有完成：所有文件仍是更新前的版本。"
                                    "请在“设置 → 更新”中重新应用更新，并按提示重启",
                                    version));
        }
    }
    // Interrupted while files were being replaced: finished when every file is
    // new already, otherwise every file is put back.
    std::string words;
    if (all_in(j.files, FileState::new_copy)) {
        if (auto g = state.conn.lock())
            write_setting_json(**g, "update.lastVersion", json::Value::make_string(j.version));
        fs::remove_all(staging_dir(state), ec);
        words = fmt::format("上次更新到 v{} 时被中断，但所有文件都已替换为新版本，更新已完成", version);
    } else if (auto broken = put_back(j.files); broken.empty()) {
        words = fmt::format("上次更新到 v{} 时被中断，没有完成：所有文件已恢复为更新前的版本，请重新检查并应用更新", version);
    } else {
        words = fmt::format("上次更新到 v{} 时被中断，没有完成：{} 未能恢复为更新前的版本，请重新安装本程序", version,
                            joined(broken));
    }
    drop_pending_update(state, *app_dir);
    remove_entry(installing_path(state));
    return tell(words);
}

namespace {

AppResult<void> restart_update(AppState& state) {
    std::optional<std::string> script;
    if (auto g = state.conn.lock()) script = read_setting_string(**g, "update.pendingScript");
    std::error_code ec;
    const auto none = [] { return app_fail("update", "没有待执行的更新，请先检查并应用更新"); };
    // Only the script this program wrote is ever run, whatever the setting names.
    if (!script || fs::path(*script) != script_path(state) || !fs::exists(fs::symlink_status(*script, ec)))
        return none();
    auto app_dir = software_dir(state);
    if (!app_dir) return std::unexpected(app_dir.error());
    {
        own_updates_dir(state);
        const auto lock = update_lock(state);
        if (!lock) return app_fail("update", "另一个 Kordo 进程正在更新本程序，请等它完成后再试");
        // The script is written afresh from the checked journal of the waiting
        // update, never run as it lies: anyone who can write the data folder
        // could have put something else there.
        auto journal = read_journal(state, *app_dir);
        if (!journal || !*journal || (*journal)->stage != "pending" || !all_in((*journal)->files, FileState::old_copy))
            return none();
        const std::string exe = executable_name();
        const std::string text = build_script(state, *app_dir, exe, (*journal)->version, (*journal)->files);
        if (auto r = write_whole(script_path(state), text, "写入更新脚本失败"); !r)
            return app_fail("update", fmt::format("启动更新脚本失败：{}", r.error()));
    }
    auto started = platform::spawn_detached({"/bin/sh", script_path(state).string(), std::to_string(::getpid())});
    if (!started) return app_fail("update", fmt::format("启动更新脚本失败：{}", started.error()));
    // Until the script holds the update lock, a start elsewhere could take the
    // waiting update for an abandoned one; the script takes it first thing.
    for (int i = 0; i < 40 && update_lock(state); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clear_pending_script(state);
    try {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            // The script waits for this process to end before it replaces files.
            std::fflush(nullptr);
            std::_Exit(0);
        }).detach();
    } catch (const std::system_error&) {
        return app_fail("update", "无法启动新线程以退出程序：请关闭程序，更新将在程序退出后完成");
    }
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
