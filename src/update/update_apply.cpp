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
// installed file's place. Everything under "updates" is reached through a
// handle of that folder taken under the update lock, one name at a time and
// never through a link, so that a link planted there while a file downloads
// leads nowhere.
//
// Whoever can write the data folder can put anything there, so nothing found
// under "updates" is taken on trust: state files are opened without following
// links and without waiting, and only regular files are read; a journal is
// acted on only when its digest is the one the program kept beside the
// installed files, every path it names is one an update could have written
// (inside the installation, through no link, not in the data folder) and every
// backup it would use matches its digest; the script run after a restart is
// written afresh from that checked journal and handed to the shell as an open
// file, never by name; temporary files are always created new, never opened
// through whatever stands at their name. What the script leaves is taken only
// for the journal it was written from, and the files on disk decide what
// happened; its text is never shown.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
using update::Folder;

namespace {

constexpr std::string_view SCRIPT_NAME = "apply_update.sh";
// What the script leaves for the next start: "ok" or "failed", the nonce of
// the journal it was written from (kept only in the seal and the script), then
// for a failure the number of the file it could not install and why ("folder"
// when a folder stands where the file goes). Anyone who can write the data folder can write this too: the start
// takes it only for that journal and decides from the files on disk.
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
constexpr std::string_view STAGING_NAME = "staging";
constexpr std::string_view BACKUP_NAME = "backup";
// The digest of the journal and, after it, the journal itself, kept in the
// installation folder: whoever can write only the data folder cannot make a
// journal the program would act on, and a journal deleted there can still be
// settled from this copy.
constexpr std::string_view SEAL_NAME = ".kordo-update-journal.sha256";
// A journal names each file with two digests: far below this for any installation.
constexpr std::size_t MAX_JOURNAL_BYTES = 32u << 20;
constexpr std::size_t MAX_RESULT_BYTES = 64u << 10;

fs::path updates_dir(const AppState& state) { return state.root / "updates"; }
fs::path staging_dir(const AppState& state) { return updates_dir(state) / STAGING_NAME; }
fs::path backup_dir(const AppState& state) { return updates_dir(state) / BACKUP_NAME; }
fs::path script_path(const AppState& state) { return updates_dir(state) / SCRIPT_NAME; }
fs::path result_path(const AppState& state) { return updates_dir(state) / RESULT_NAME; }
fs::path journal_path(const AppState& state) { return updates_dir(state) / JOURNAL_NAME; }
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

bool exists_at(const Folder& dir, std::string_view name) {
    struct stat st{};
    return ::fstatat(dir.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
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

// The handle of "updates", taken under the update lock: everything below it is
// reached through it.
core::Result<Folder> open_updates(const AppState& state) {
    auto root = Folder::open(state.root, false);
    if (!root) return core::fail(fmt::format("打开数据目录失败：{}：{}", state.root.string(), core::os_error_text(root.error())));
    auto dir = root->sub(fs::path("updates"), false);
    if (!dir)
        return core::fail(fmt::format("打开更新文件夹失败：{}：{}", updates_dir(state).string(), core::os_error_text(dir.error())));
    return std::move(*dir);
}

// The folder of `rel` (a file's relative path) below `top` ("staging",
// "backup") in the updates folder; made when `create`.
std::expected<Folder, int> folder_of(const Folder& updates, std::string_view top, const fs::path& rel, bool create) {
    return updates.sub(fs::path(top) / rel.parent_path(), create);
}

// The name a file is written under beside `to` before it takes its place.
std::string temp_leaf(const fs::path& to) { return "." + to.filename().string() + ".kordo-update"; }
fs::path temp_name(const fs::path& to) { return to.parent_path() / temp_leaf(to); }

// The mode a replaced file gets: the installed file's, else executable for
// programs and scripts (by the new copy's first bytes), else plain.
mode_t target_mode(const fs::path& target, int new_copy) {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    char magic[4] = {};
    const ssize_t got = new_copy >= 0 ? ::pread(new_copy, magic, sizeof magic, 0) : 0;
    if (got >= 2 && (std::string_view(magic, 4) == "\x7f" "ELF" || std::string_view(magic, 2) == "#!")) return 0755;
    return 0644;
}

// Copies all of `in` (from its start) into `out`; 0 or the errno.
int copy_fd(int in, int out) {
    if (::lseek(in, 0, SEEK_SET) < 0) return errno;
    std::vector<char> buf(0x20000);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno != EINTR) return errno;
            if (w > 0) done += w;
        }
    }
}

// What went wrong with a copy: an errno, or a copy that does not match its digest.
struct CopyFailure {
    int error = 0;
    std::string mismatch;  // the digest found, when that was the failure
};

// Copies the open file `in` beside `to` under a temporary name and renames it
// over `to`, so that a reader sees the old file or the new one, never a part.
// With a digest, the copy written must match it before it is renamed into place.
std::optional<CopyFailure> copy_over(int in, const fs::path& to, mode_t mode, std::string_view digest = {}) {
    const fs::path tmp = temp_name(to);
    auto created = update::create_new_file(tmp, 0600);
    if (!created) return CopyFailure{created.error(), {}};
    const int out = *created;
    int err = copy_fd(in, out);
    if (!err && ::fchmod(out, mode) != 0) err = errno;
    if (!err && ::fsync(out) != 0) err = errno;
    std::optional<std::string> mismatch;
    if (!err && !digest.empty()) {
        auto actual = update::sha256_fd(out, tmp.string());
        if (!actual || !core::equals_ignore_ascii_case(*actual, digest)) mismatch = actual ? *actual : actual.error();
    }
    if (::close(out) != 0 && !err) err = errno;
    if (mismatch) {
        ::unlink(tmp.c_str());
        return CopyFailure{0, *mismatch};
    }
    if (!err && ::rename(tmp.c_str(), to.c_str()) != 0) err = errno;
    if (err) ::unlink(tmp.c_str());
    if (err) return CopyFailure{err, {}};
    return std::nullopt;
}

// Copies the open file `in` to `name` in `dir` (through a temporary name,
// created new) and answers the digest of what was written.
core::Result<std::string> copy_into(int in, const Folder& dir, const std::string& name, mode_t mode,
                                    std::string_view shown) {
    const std::string tmp = "." + name + ".kordo-update";
    auto created = dir.create_file(tmp, 0600);
    if (!created) return core::fail(fmt::format("{}：{}", shown, core::os_error_text(created.error())));
    const int out = *created;
    int err = copy_fd(in, out);
    if (!err && ::fchmod(out, mode) != 0) err = errno;
    if (!err && ::fsync(out) != 0) err = errno;
    core::Result<std::string> digest = err ? core::fail(core::os_error_text(err)) : update::sha256_fd(out, shown);
    if (::close(out) != 0 && !err) err = errno;
    if (!err && digest) err = dir.rename(tmp, name);
    if (err || !digest) {
        (void)::unlinkat(dir.fd(), tmp.c_str(), 0);
        if (!digest) return digest;
        return core::fail(fmt::format("{}：{}", shown, core::os_error_text(err)));
    }
    return digest;
}

// One file of an update: where it goes, its digest, and how to put it back.
struct UpdateFile {
    std::string rel;  // the manifest path, for messages
    fs::path path;    // the same as a relative path: below the installation, "staging" and "backup"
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
    std::string digest;        // of the journal's text, as its seal holds it
    bool from_seal = false;    // the journal in the data folder was gone: read from the seal
    // Random, kept only in the seal and in the script's text (never in the
    // data folder): a result counts only when it carries it.
    std::string nonce;
};

UpdateFile update_file(const AppState& state, const fs::path& app_dir, const fs::path& rel, std::string path,
                       std::string_view sha256) {
    return {std::move(path), rel, staging_dir(state) / rel, app_dir / rel, core::ascii_lower(core::trim(sha256)),
            std::nullopt, {}};
}

// Writes a small file in the installation folder so that it is there whole or
// not at all, also after a power loss.
core::Result<void> write_whole(const fs::path& path, std::string_view text) {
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
        return core::fail(fmt::format("写入更新记录失败：{}：{}", path.string(), core::os_error_text(err)));
    }
    if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

// A file of the updates folder, written whole; `what` names it in the error.
core::Result<void> write_own(const AppState& state, const Folder& updates, std::string_view name, std::string_view text,
                             std::string_view what = "写入更新记录失败") {
    if (int e = update::write_whole_at(updates, name, text))
        return core::fail(fmt::format("{}：{}：{}", what, (updates_dir(state) / name).string(), core::os_error_text(e)));
    return {};
}

// The journal, and its seal in the installation folder first: a kill between
// the two leaves a journal that is not acted on, and every journal is written
// while no installed file differs from what the one before it said.
core::Result<void> write_journal(const AppState& state, const Folder& updates, const fs::path& app_dir, Journal& j) {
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
    j.digest = core::sha256_hex(w.str());
    if (j.nonce.empty()) {
        std::array<std::uint8_t, 32> bytes{};
        core::random_bytes(bytes);
        for (auto b : bytes) j.nonce += fmt::format("{:02x}", b);
    }
    if (auto r = write_whole(seal_path(app_dir), j.digest + " " + j.nonce + "\n" + w.str()); !r) return r;
    return write_own(state, updates, JOURNAL_NAME, w.str());
}

void remove_journal(const Folder& updates, const fs::path& app_dir) {
    (void)updates.remove(JOURNAL_NAME);
    ::unlink(seal_path(app_dir).c_str());
}

bool is_digest(std::string_view s) {
    return s.size() == 64 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What the seal in the installation folder holds: the journal's digest, the
// nonce a result must carry (none in seals of earlier versions), and the
// journal itself when the seal was written by a version that kept it.
struct Seal {
    std::string digest;
    std::string nonce;
    std::optional<std::string> journal;
};

std::optional<Seal> read_seal(const fs::path& app_dir) {
    auto text = update::read_own_file(seal_path(app_dir), MAX_JOURNAL_BYTES + 128);
    if (!text || !*text) return std::nullopt;
    std::string_view t = **text;
    const auto nl = t.find('\n');
    std::string_view first = core::trim(t.substr(0, nl));
    const auto space = first.find(' ');
    Seal seal{std::string(first.substr(0, space)), {}, std::nullopt};
    if (space != std::string_view::npos && is_digest(core::trim(first.substr(space + 1))))
        seal.nonce = std::string(core::trim(first.substr(space + 1)));
    if (nl != std::string_view::npos && nl + 1 < t.size()) {
        std::string copy(t.substr(nl + 1));
        if (core::sha256_hex(copy) == seal.digest) seal.journal = std::move(copy);
    }
    return seal;
}

// A journal's text as a journal, or why it cannot be one the program wrote
// (garbled, or naming a path no update could have written to).
constexpr std::string_view GARBLED = "它的内容不完整或已损坏";

core::Result<Journal> parse_journal(const AppState& state, const fs::path& app_dir, std::string_view text) {
    const auto garbled = core::fail(std::string(GARBLED));
    auto v = json::parse(text);
    if (!v || !v->is_object()) return garbled;
    const auto* version = v->find("version");
    const auto* stage = v->find("stage");
    const auto* told = v->find("told");
    const auto* files = v->find("files");
    if (!version || !version->is_string() || core::trim(version->string).empty() || !stage || !stage->is_string() ||
        (stage->string != "applying" && stage->string != "pending") || !told || told->kind != json::Kind::Bool ||
        !files || !files->is_array() || files->array.empty())
        return garbled;
    Journal j{version->string, stage->string, told->boolean, {}, core::sha256_hex(text), false, {}};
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
        for (const fs::path& own : {updates_rel / STAGING_NAME / *rel, updates_rel / BACKUP_NAME / *rel})
            if (auto link = update::link_below(state.root, own))
                return core::fail(fmt::format("其中的路径 {} 的暂存或备份副本经过符号链接 {}", path->string, link->string()));
        j.files.push_back(std::move(file));
    }
    return j;
}

// A journal its seal matches: the program wrote it, so one it cannot read
// comes from a version that writes another form, and is said to be that.
core::Result<Journal> parse_sealed_journal(const AppState& state, const fs::path& app_dir, std::string_view text) {
    auto j = parse_journal(state, app_dir, text);
    if (!j && j.error() == GARBLED)
        return core::fail(fmt::format("它与安装目录里的校验记录（{}）相符，是本程序写下的，但其格式不是本版本能读懂的"
                                      "（可能是另一个版本的本程序写下的）",
                                      seal_path(app_dir).string()));
    return j;
}

// What was found of an unfinished update.
struct Found {
    std::optional<Journal> journal;  // none: no journal, and none in a seal
    bool lone_seal = false;          // a seal without its journal, and without a copy of it
};

// The journal as the program wrote it, or why it cannot be what the program
// wrote: something other than a regular file, cut or garbled, not matching
// its seal, or naming a path no update could have written to. A journal gone
// from the data folder is read from its seal. Nothing is acted on before
// every file of it has passed.
core::Result<Found> read_journal(const AppState& state, const Folder& updates, const fs::path& app_dir) {
    auto text = update::read_own_file_at(updates, JOURNAL_NAME, MAX_JOURNAL_BYTES);
    if (!text) return core::fail(fmt::format("它{}", text.error()));
    const auto seal = read_seal(app_dir);
    if (!*text) {
        if (!seal) return Found{};
        if (!seal->journal) return Found{std::nullopt, true};
        auto j = parse_sealed_journal(state, app_dir, *seal->journal);
        if (!j) return core::fail(j.error());
        j->from_seal = true;
        j->nonce = seal->nonce;
        return Found{std::move(*j), false};
    }
    if (!seal) {
        // Versions before the seal wrote journals of the same shape without
        // one, and so can anyone who writes the data folder: which it is cannot
        // be known, so neither is claimed.
        if (parse_journal(state, app_dir, **text))
            return core::fail(fmt::format("安装目录里没有它的校验记录（{}）：它可能是不留校验记录的早期版本留下的，"
                                          "也可能是别人放进来的，无法确认它没有被改动过",
                                          seal_path(app_dir).string()));
        return core::fail(fmt::format("{}，安装目录里也没有它的校验记录（{}）", GARBLED, seal_path(app_dir).string()));
    }
    if (seal->digest != core::sha256_hex(**text))
        return core::fail(fmt::format("安装目录里没有与它相符的校验记录（{}），它不是本程序写下的", seal_path(app_dir).string()));
    auto j = parse_sealed_journal(state, app_dir, **text);
    if (!j) return core::fail(j.error());
    j->nonce = seal->nonce;
    return Found{std::move(*j), false};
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

// The copy of `f` kept under `top` ("staging", "backup"), opened through the
// updates folder; the errno, with `odd` saying what stood there instead.
std::expected<int, int> open_own_copy(const Folder& updates, std::string_view top, const UpdateFile& f,
                                      std::string* odd = nullptr) {
    auto dir = folder_of(updates, top, f.path, false);
    if (!dir) return std::unexpected(dir.error());
    return dir->open_file(f.path.filename().string(), odd);
}

// Puts every file that is not as before the update back, last first; answers
// the manifest paths of those that could not be put back.
std::vector<std::string> put_back(const Folder& updates, const std::vector<UpdateFile>& files) {
    std::vector<std::string> broken;
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (state_of(*it) == FileState::old_copy) continue;
        bool ok = false;
        if (it->backup) {
            if (auto in = open_own_copy(updates, BACKUP_NAME, *it)) {
                ok = !copy_over(*in, it->target, target_mode(it->target, *in), it->backup_sha256);
                ::close(*in);
            }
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

// The mode the script gives a file: its staged copy's first bytes decide for a new file.
mode_t script_mode(const Folder& updates, const UpdateFile& f) {
    auto in = open_own_copy(updates, STAGING_NAME, f);
    const mode_t mode = target_mode(f.target, in ? *in : -1);
    if (in) ::close(*in);
    return mode;
}

// The script runs in the updates folder (its working folder is set from the
// handle), so that it names its own files relative to it.
std::string build_script(const Folder& updates, const fs::path& app_dir, std::string_view exe, const Journal& j) {
    const auto& files = j.files;
    std::string s;
    s += "#!/bin/sh\n";
    s += "# Kordo 增量更新：等旧进程彻底退出后覆盖文件并重启；任何一个文件失败都恢复全部文件。\n";
    s += "# 在更新文件夹里运行（程序把它设为工作目录并从打开的文件读入本脚本）。\n";
    s += "APPDIR=" + quote_sh(app_dir.string()) + "\n";
    s += "STAGING=" + quote_sh(STAGING_NAME) + "\n";
    s += "RESULT=" + quote_sh(RESULT_NAME) + "\n";
    s += "MARK=" + quote_sh(INSTALLING_NAME) + "\n";
    s += "SCRIPT=" + quote_sh(SCRIPT_NAME) + "\n";
    s += "NONCE=" + quote_sh(j.nonce) + "\n";
    s += "EXE=" + quote_sh(exe) + "\n";
    s += "OLDPID=\"$1\"\n";
    // The lock first, so that no start takes what is left here for an
    // abandoned update while this waits; it is released when the script ends,
    // however it ends. Without it in time, nothing is touched. The program
    // opened the lock file and the result's temporary file (descriptors 9 and
    // 8): nothing here opens them by name, so nothing planted at their names
    // is written through or waited on.
    s += "if command -v flock >/dev/null 2>&1 && ! flock -w 60 9; then\n";
    s += "  exec 9>&-\n";
    s += "  (\"$APPDIR/$EXE\" </dev/null >/dev/null 2>&1 &)\n";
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
    const auto copy = [&](std::string_view top, const UpdateFile& f, std::string_view digest) {
        return fmt::format("copy_retry {} {} {} {:o} {}", quote_sh((fs::path(top) / f.path).string()),
                           quote_sh(f.target.string()), quote_sh(digest), script_mode(updates, f),
                           quote_sh(temp_name(f.target).string()));
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        fs::path parent = f.target.has_parent_path() ? f.target.parent_path() : app_dir;
        s += "if [ -z \"$FAILED\" ]; then\n";
        s += "  mkdir -p -- " + quote_sh(parent.string()) + " 2>/dev/null\n";
        s += fmt::format("  if {}; then DONE_{}=1; else FAILED={}; fi\n", copy(STAGING_NAME, f, f.sha256), i, i);
        s += "fi\n";
    }
    // Whatever could not be put back here, the next start finds and says.
    s += "if [ -n \"$FAILED\" ]; then\n";
    s += "  WHY=\"$REASON\"\n";
    for (std::size_t k = files.size(); k-- > 0;) {
        const auto& f = files[k];
        std::string undo = f.backup ? copy(BACKUP_NAME, f, core::ascii_lower(f.backup_sha256))
                                    : fmt::format("rm -f -- {}", quote_sh(f.target.string()));
        s += fmt::format("  if [ -n \"$DONE_{}\" ]; then {}; fi\n", k, undo);
    }
    s += "  printf 'failed\\n%s\\n%s\\n%s\\n' \"$NONCE\" \"$FAILED\" \"$WHY\" >&8\n";
    s += "else\n";
    s += "  printf 'ok\\n%s\\n' \"$NONCE\" >&8\n";
    s += "fi\n";
    s += "exec 8>&-\n";
    s += "mv -f -T -- \"$RESULT.tmp\" \"$RESULT\"\n";
    // The journal and its seal stay for the start, which takes the outcome
    // only for them; the mark goes, as nothing is being replaced any more.
    s += "rm -f -- \"$MARK\"\n";
    s += "if [ -z \"$FAILED\" ]; then rm -rf -- \"$STAGING\"; fi\n";
    s += "exec 9>&-\n";
    s += "(\"$APPDIR/$EXE\" </dev/null >/dev/null 2>&1 &)\n";
    s += "rm -f -- \"$SCRIPT\"\n";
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
void drop_pending_update(AppState& state, const Folder& updates, const fs::path& app_dir) {
    clear_pending_script(state);
    (void)updates.remove(SCRIPT_NAME);
    remove_journal(updates, app_dir);
}

// True while an unfinished update is on disk that only a start settles: a
// mark of the script, a seal in the installation folder, or a journal not
// waiting for a restart.
bool interrupted_update(const Folder& updates, const fs::path& app_dir) {
    if (exists_at(updates, INSTALLING_NAME) || exists_at(updates, RESULT_NAME)) return true;
    auto text = update::read_own_file_at(updates, JOURNAL_NAME, MAX_JOURNAL_BYTES);
    if (!text) return true;  // not a file the program wrote: the next start reports it
    if (!*text) return read_seal(app_dir).has_value();
    auto v = json::parse(**text);
    const auto* stage = v ? v->find("stage") : nullptr;
    return !(stage && stage->is_string() && stage->string == "pending");
}

// Downloads one file of the plan into the staging folder and checks it
// against its digest, through the handle: a link planted there meanwhile is
// replaced, never written through.
core::Result<void> stage_file(const Folder& updates, const update::ChangedFile& f, const fs::path& rel,
                              const std::string& base, const fs::path& shown) {
    auto dir = folder_of(updates, STAGING_NAME, rel, true);
    if (!dir) return core::fail(fmt::format("创建暂存目录失败：{}：{}", shown.parent_path().string(), core::os_error_text(dir.error())));
    const std::string leaf = rel.filename().string();
    auto created = dir->create_file(leaf, 0600);
    if (!created) return core::fail(fmt::format("创建下载文件失败：{}：{}", shown.string(), core::os_error_text(created.error())));
    const int fd = *created;
    const auto fail = [&](std::string message) {
        ::close(fd);
        (void)::unlinkat(dir->fd(), leaf.c_str(), 0);
        return core::fail(std::move(message));
    };
    std::string digest(core::trim(f.sha256));
    if (f.size > 0) {
        // The signed size is the bound: a server sending more is cut off there.
        const std::string address = update::join_url_path(base, f.path);
        const std::string param = "h=" + digest.substr(0, 12);
        update::GetFailure why;
        auto got = update::download_to_fd(update::append_query_param(address, "h", digest.substr(0, 12)), fd,
                                          shown.string(), 0, f.size,
                                          {update::transfer_deadline_ms(f.size), UPDATE_HTTPS_ONLY}, &why);
        if (!got) {
            if (why.message.empty()) why.message = got.error();
            return fail(fmt::format("下载失败：{}：{}", f.path,
                                    update_fetch_failure_words(why, fmt::format("文件 {}", f.path), address, param)));
        }
    }
    // Nothing fetched for an empty file; its digest still has to be the empty file's.
    auto actual = update::sha256_fd(fd, shown.string());
    if (!actual) return fail(actual.error());
    if (actual->size() != f.sha256.size() || !core::equals_ignore_ascii_case(*actual, f.sha256))
        return fail(fmt::format("下载文件校验失败：{}（期望 {}，实际 {}）", f.path, f.sha256, *actual));
    if (::fsync(fd) != 0) return fail(fmt::format("写入下载文件失败：{}：{}", shown.string(), core::os_error_text(errno)));
    ::close(fd);
    return {};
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
    std::string base = plan->base_url;
    if (!base.ends_with('/')) base += '/';
    const std::string exe = executable_name();
    own_updates_dir(state);
    // One run at a time from here: two would share the staging folder.
    const auto lock = update_lock(state);
    if (!lock) return apply_fail("另一个 Kordo 进程正在更新本程序，请等它完成后再试");
    auto updates = open_updates(state);
    if (!updates) return apply_fail(updates.error());
    if (interrupted_update(*updates, *app_dir)) return apply_fail("上一次更新被中断，还没有收尾，请重启本程序后再试");
    // Whatever an earlier run left in the staging and backup folders (an update
    // that waited for a restart is replaced by this one) is of no use now, and
    // anyone who can write the data folder could have put it there.
    drop_pending_update(state, *updates, *app_dir);
    (void)updates->remove(STAGING_NAME);
    (void)updates->remove(BACKUP_NAME);

    std::vector<const update::ChangedFile*> changed;
    for (const auto& f : plan->files)
        if (f.reason != "same") changed.push_back(&f);

    // Download and verify everything first: a failure here changes nothing installed.
    for (const auto* f : changed) {
        auto rel = update::validate_plan_path(f->path);
        if (!rel) return apply_fail(rel.error());
        if (auto r = stage_file(*updates, *f, *rel, base, staging_dir(state) / *rel); !r) return apply_fail(r.error());
    }

    // Everything is checked and backed up before the first installed file changes.
    // Whatever stands at "backup" now (a link planted during the downloads
    // included) is removed, and the folder made afresh.
    (void)updates->remove(BACKUP_NAME);
    const DataFolder data(state);
    Journal journal{out.version, "applying", false, {}, {}, false, {}};
    std::vector<mode_t> modes;
    for (const auto* f : changed) {
        auto rel = update::validate_plan_path(f->path);
        if (!rel) return apply_fail(rel.error());
        UpdateFile file = update_file(state, *app_dir, *rel, f->path, f->sha256);
        std::string odd;
        auto staged = open_own_copy(*updates, STAGING_NAME, file, &odd);
        if (!staged && !odd.empty())
            return apply_fail(fmt::format("暂存文件 {} 是一个{}，不是下载的文件，已拒绝更新", file.staged.string(), odd));
        if (!staged) return apply_fail(fmt::format("暂存文件不存在，无法应用：{}", file.staged.string()));
        const int in = *staged;
        const auto fail = [&](std::string message) {
            ::close(in);
            return apply_fail(message);
        };
        std::error_code ec;
        // Checked in the plan; the folders may have changed since.
        if (data.holds(file.target)) return fail(fmt::format("更新清单里的文件位于数据目录中，已拒绝更新：{}", f->path));
        if (fs::is_directory(file.target, ec))
            return fail(fmt::format("替换文件失败：{}：{}", f->path, core::os_error_text(EISDIR)));
        if (auto r = make_dirs(file.target.parent_path(), "创建应用目录失败"); !r) return fail(r.error());
        const mode_t mode = target_mode(file.target, in);
        if (fs::is_regular_file(file.target, ec)) {
            // Without a backup the file could not be put back: stop before touching it.
            auto dir = folder_of(*updates, BACKUP_NAME, *rel, true);
            if (!dir) return fail(fmt::format("备份文件失败：{}：{}", f->path, core::os_error_text(dir.error())));
            auto installed = update::open_regular_file(file.target, true);
            if (!installed) return fail(fmt::format("备份文件失败：{}：{}", f->path, core::os_error_text(installed.error())));
            auto backup_digest = copy_into(*installed, *dir, rel->filename().string(), mode,
                                           fmt::format("备份文件失败：{}", f->path));
            ::close(*installed);
            if (!backup_digest) return fail(backup_digest.error());
            file.backup = backup_dir(state) / *rel;
            file.backup_sha256 = std::move(*backup_digest);
        }
        ::close(in);
        journal.files.push_back(std::move(file));
        modes.push_back(mode);
    }
    if (auto r = write_journal(state, *updates, *app_dir, journal); !r) return apply_fail(r.error());

    // Copy stage. A file that cannot be replaced now puts back those replaced
    // before it: either the program replaces every file, or the script does.
    std::optional<std::string> failure;
    std::size_t replaced = 0;
    for (; replaced < journal.files.size(); ++replaced) {
        const auto& file = journal.files[replaced];
        std::optional<CopyFailure> e;
        if (auto in = open_own_copy(*updates, STAGING_NAME, file)) {
            e = copy_over(*in, file.target, modes[replaced], file.sha256);
            ::close(*in);
        } else {
            e = CopyFailure{in.error(), {}};
        }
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
        auto broken = put_back(*updates, journal.files);
        if (!broken.empty()) {
            // The journal stays: the next start puts them back.
            return apply_fail(fmt::format("{}；{} 未能恢复为更新前的版本，下次启动时会再试", *failure, joined(broken)));
        }
        if (!out.pending_restart) {
            remove_journal(*updates, *app_dir);
            return apply_fail(replaced > 0 ? *failure + "；已替换的文件都已恢复为更新前的版本" : *failure);
        }
    }

    if (out.pending_restart) {
        // Every file is as before; the script replaces them all.
        auto undo = [&](std::string message) {
            remove_journal(*updates, *app_dir);
            return apply_fail(message);
        };
        for (const auto& f : journal.files) out.skipped.push_back(f.rel);
        if (core::trim(exe).empty()) return undo("生成更新脚本时缺少主程序名");
        journal.stage = "pending";
        if (auto r = write_journal(state, *updates, *app_dir, journal); !r) return undo(r.error());
        // Written for the user to see; the restart hands the shell a fresh copy.
        std::string text = build_script(*updates, *app_dir, core::trim(exe), journal);
        if (auto r = write_own(state, *updates, SCRIPT_NAME, text, "写入更新脚本失败"); !r) return undo(r.error());
        out.script = script_path(state).string();
    } else {
        for (const auto& f : journal.files) out.replaced.push_back(f.rel);
        // Everything is in place: the staged copies, the backups and the journal have done their work.
        remove_journal(*updates, *app_dir);
        (void)updates->remove(STAGING_NAME);
        (void)updates->remove(BACKUP_NAME);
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

// What the script left: its outcome for the journal it names by digest.
struct ScriptResult {
    bool ok = false;
    std::string digest;  // the nonce it carries
    std::optional<std::size_t> failed;  // the number of the file it could not install
    bool folder = false;                // a folder stood where that file goes
};

// Takes what the script left (renamed to a name of this process's own first,
// so that two starts never both act on it); `found` says whether anything was
// there. None when it cannot be what the script writes.
std::optional<ScriptResult> take_script_result(const Folder& updates, bool& found, std::string& unreadable) {
    const std::string claimed = fmt::format("{}.{}", RESULT_NAME, ::getpid());
    found = updates.rename(RESULT_NAME, claimed) == 0;
    if (!found) return std::nullopt;
    auto text = update::read_own_file_at(updates, claimed, MAX_RESULT_BYTES);
    (void)updates.remove(claimed);
    if (!text || !*text) {
        unreadable = text ? std::string("已不存在") : "无法读取：它" + text.error();
        return std::nullopt;
    }
    std::istringstream in(**text);
    std::string outcome, digest, failed, reason;
    std::getline(in, outcome);
    std::getline(in, digest);
    std::getline(in, failed);
    std::getline(in, reason);
    if ((outcome != "ok" && outcome != "failed") || !is_digest(digest)) return std::nullopt;
    ScriptResult r{outcome == "ok", digest, std::nullopt, reason == "folder"};
    if (!r.ok && !failed.empty() && failed.size() < 10 && failed.find_first_not_of("0123456789") == std::string::npos)
        r.failed = static_cast<std::size_t>(std::stoul(failed));
    return r;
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
std::optional<std::string> unusable_backup(const Folder& updates, const Journal& j) {
    for (const auto& f : j.files) {
        if (!f.backup || state_of(f) == FileState::old_copy) continue;
        std::string odd;
        auto in = open_own_copy(updates, BACKUP_NAME, f, &odd);
        if (!in && !odd.empty())
            return fmt::format("{} 的备份无法使用：打开文件失败：{}：是一个{}，不是普通文件", f.rel, f.backup->string(), odd);
        if (!in)
            return fmt::format("{} 的备份无法使用：打开文件失败：{}：{}", f.rel, f.backup->string(), core::os_error_text(in.error()));
        auto d = update::sha256_fd(*in, f.backup->string());
        ::close(*in);
        if (!d) return fmt::format("{} 的备份无法使用：{}", f.rel, d.error());
        if (*d != f.backup_sha256) return fmt::format("{} 的备份 {} 与记录的摘要不符", f.rel, f.backup->string());
    }
    return std::nullopt;
}

// Names that a process killed part-way leaves behind: the temporary copies of
// the state files, and those beside each file of a journal that checked out.
void sweep_leftovers(const Folder& updates, const fs::path& app_dir, const std::optional<Journal>& journal) {
    for (std::string_view name : {"update_journal.tmp", "update_result.tmp", "apply_update.sh.tmp"}) (void)updates.remove(name);
    ::unlink((seal_path(app_dir).string() + ".tmp").c_str());
    const std::string claimed = std::string(RESULT_NAME) + ".";
    std::vector<std::string> names;
    if (int fd = ::openat(updates.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        if (DIR* d = ::fdopendir(fd)) {
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() > claimed.size() && name.starts_with(claimed) &&
                    name.find_first_not_of("0123456789", claimed.size()) == std::string::npos)
                    names.push_back(name);
            }
            ::closedir(d);
        } else {
            ::close(fd);
        }
    }
    for (const auto& n : names) (void)updates.remove(n);
    if (!journal) return;
    for (const auto& f : journal->files) {
        ::unlink(temp_name(f.target).c_str());
        if (f.backup)
            if (auto dir = folder_of(updates, BACKUP_NAME, f.path, false)) (void)dir->remove(temp_leaf(f.path));
    }
}

// The words for a failure the script reported, naming the journal's own file.
std::string script_failure_words(const Journal& j, const ScriptResult& r, const std::vector<std::string>& broken) {
    const std::string version(plain_version(j.version));
    std::string what = "有文件无法替换";
    if (r.failed && *r.failed < j.files.size()) {
        const std::string& name = j.files[*r.failed].rel;
        what = r.folder ? fmt::format("{} 在安装目录里是一个文件夹，不能用文件替换", name) : fmt::format("无法替换 {}", name);
    }
    if (!broken.empty())
        return fmt::format("更新到 v{} 未能完成：{}，且 {} 未能恢复为更新前的版本，请重新安装本程序", version, what,
                           joined(broken));
    return fmt::format("更新到 v{} 未能完成：{}，所有文件已恢复为更新前的版本，请稍后重新检查更新", version, what);
}

// Finishes or undoes an update the files of which an interruption left as
// they are: finished when every file is new already, otherwise every file is
// put back. The words say which.
std::string settle_interrupted(AppState& state, const Folder& updates, const Journal& j) {
    const std::string version(plain_version(j.version));
    const std::string lost = j.from_seal ? "上次更新被中断，更新记录已不在；已按安装目录里的校验记录收尾：" : "";
    if (all_in(j.files, FileState::new_copy)) {
        if (auto g = state.conn.lock())
            write_setting_json(**g, "update.lastVersion", json::Value::make_string(j.version));
        (void)updates.remove(STAGING_NAME);
        (void)updates.remove(BACKUP_NAME);
        return lost + fmt::format("上次更新到 v{} 时被中断，但所有文件都已替换为新版本，更新已完成", version);
    }
    if (auto broken = put_back(updates, j.files); !broken.empty())
        return lost + fmt::format("上次更新到 v{} 时被中断，没有完成：{} 未能恢复为更新前的版本，请重新安装本程序", version,
                                  joined(broken));
    (void)updates.remove(STAGING_NAME);
    (void)updates.remove(BACKUP_NAME);
    return lost + fmt::format("上次更新到 v{} 时被中断，没有完成：所有文件已恢复为更新前的版本，请重新检查并应用更新", version);
}

}  // namespace

std::optional<std::string> settle_finished_update(AppState& state) {
    std::vector<std::string> said;
    if (auto retired = retire_settings_key(state)) said.push_back(std::move(*retired));
    const auto tell = [&](std::optional<std::string> words) -> std::optional<std::string> {
        if (words) said.push_back(std::move(*words));
        if (said.empty()) return std::nullopt;
        std::string out;
        for (const auto& w : said) out += (out.empty() ? "" : "\n") + w;
        return out;
    };
    auto app_dir = software_dir(state);
    std::error_code ec;
    const bool sealed = app_dir && fs::exists(fs::symlink_status(seal_path(*app_dir), ec));
    // No update ever ran, unless its seal says otherwise.
    if (!sealed && !fs::exists(fs::symlink_status(updates_dir(state), ec))) return tell(std::nullopt);
    if (auto found = own_updates_dir(state)) said.push_back(*found);
    // Whoever holds the lock is at work on the installation and reports itself.
    const auto lock = update_lock(state, &said);
    // Held with a seal beside the program: the files are being replaced, or
    // whoever holds the lock keeps this start from settling them. Said at
    // every start until it is settled.
    if (!lock && sealed)
        return tell(fmt::format("更新正在进行或已中断：更新锁 {} 被另一个进程占用，安装目录里还有未完成的更新记录 {}。"
                                "如果没有正在进行的更新，请关闭所有 Kordo 进程后重新启动；若仍如此，请重新安装本程序",
                                lock_path(state).string(), seal_path(*app_dir).string()));
    if (!lock || !app_dir) return tell(std::nullopt);
    auto opened = open_updates(state);
    if (!opened) return tell(opened.error());
    const Folder& updates = *opened;

    bool found_result = false;
    std::string unreadable;
    const auto result = take_script_result(updates, found_result, unreadable);
    auto found = read_journal(state, updates, *app_dir);
    std::optional<std::string> refused;
    if (!found) refused = found.error();
    else if (found->journal && !all_in(found->journal->files, FileState::new_copy))
        refused = unusable_backup(updates, *found->journal);
    if (refused) {
        // Not what the program wrote, or not enough to put the files back:
        // nothing is done after it, and it must not stop the next update.
        drop_pending_update(state, updates, *app_dir);
        (void)updates.remove(INSTALLING_NAME);
        sweep_leftovers(updates, *app_dir, std::nullopt);
        return tell(dropped_journal_words(state, *refused));
    }
    if (found->lone_seal) {
        // The journal is gone and the seal holds no copy of it: which files
        // are new cannot be known.
        drop_pending_update(state, updates, *app_dir);
        (void)updates.remove(INSTALLING_NAME);
        sweep_leftovers(updates, *app_dir, std::nullopt);
        return tell("上次更新被中断，更新记录已不在；请重新安装本程序，以免程序的文件新旧混杂");
    }
    std::optional<Journal>& journal = found->journal;
    sweep_leftovers(updates, *app_dir, journal);
    // A result that is not the script's for the waiting update is said, and nothing follows from it.
    const bool result_counts = result && journal && journal->stage == "pending" && !journal->nonce.empty() &&
                               result->digest == journal->nonce;
    if (found_result && !result_counts) {
        said.push_back(!unreadable.empty()
                           ? fmt::format("更新脚本留下的结果 {} {}，已删除；无法得知上次更新是否完成，如程序运行不正常，请重新安装本程序",
                                         result_path(state).string(), unreadable)
                           : fmt::format("更新文件夹里的更新结果 {} 不是为等待完成的更新写下的，已删除，没有据此改动任何文件",
                                         result_path(state).string()));
    }
    if (!journal) {
        // No update under way: a mark, staged downloads or backups without a
        // journal are what a killed run left.
        (void)updates.remove(INSTALLING_NAME);
        (void)updates.remove(STAGING_NAME);
        (void)updates.remove(BACKUP_NAME);
        return tell(std::nullopt);
    }
    Journal& j = *journal;
    const std::string version(plain_version(j.version));
    const bool installing = exists_at(updates, INSTALLING_NAME);
    const auto finish = [&](std::string words) {
        drop_pending_update(state, updates, *app_dir);
        (void)updates.remove(INSTALLING_NAME);
        return tell(std::move(words));
    };
    // The script's outcome counts only for the journal it was written from;
    // the files on disk decide whether it holds.
    if (result_counts) {
        if (result->ok && all_in(j.files, FileState::new_copy)) {
            if (auto g = state.conn.lock())
                write_setting_json(**g, "update.lastVersion", json::Value::make_string(j.version));
            (void)updates.remove(STAGING_NAME);
            (void)updates.remove(BACKUP_NAME);
            drop_pending_update(state, updates, *app_dir);
            (void)updates.remove(INSTALLING_NAME);
            return tell(j.from_seal ? std::optional<std::string>(fmt::format(
                                          "上次更新被中断，更新记录已不在；已按安装目录里的校验记录确认：更新到 v{} 已完成", version))
                                    : std::nullopt);
        }
        if (!result->ok) {
            auto broken = put_back(updates, j.files);
            if (broken.empty()) {
                (void)updates.remove(STAGING_NAME);
                (void)updates.remove(BACKUP_NAME);
            }
            return finish(script_failure_words(j, *result, broken));
        }
        return finish(settle_interrupted(state, updates, j));
    }
    if (j.stage == "pending" && !installing && !j.from_seal) {
        std::optional<std::string> named;
        if (auto g = state.conn.lock()) named = read_setting_string(**g, "update.pendingScript");
        // Still waiting for `restart_update`, every file as before: said once.
        if (named && fs::path(*named) == script_path(state) && exists_at(updates, SCRIPT_NAME) &&
            all_in(j.files, FileState::old_copy)) {
            if (j.told) return tell(std::nullopt);
            j.told = true;
            (void)write_journal(state, updates, *app_dir, j);
            return tell(fmt::format("更新到 v{} 已下载，但程序没有重启，所以还没有完成：所有文件仍是更新前的版本。"
                                    "请在“设置 → 更新”中重新应用更新，并按提示重启",
                                    version));
        }
    }
    // Interrupted while files were being replaced.
    return finish(settle_interrupted(state, updates, j));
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
    own_updates_dir(state);
    std::optional<Folder> updates;
    {
        const auto lock = update_lock(state);
        if (!lock) return app_fail("update", "另一个 Kordo 进程正在更新本程序，请等它完成后再试");
        auto opened = open_updates(state);
        if (!opened) return app_fail("update", fmt::format("启动更新脚本失败：{}", opened.error()));
        updates = std::move(*opened);
        // The script is written afresh from the checked journal of the waiting
        // update and handed to the shell as an open file: whatever lies at its
        // name, now or later, is never what runs.
        auto found = read_journal(state, *updates, *app_dir);
        if (!found || !found->journal || found->journal->from_seal || found->journal->stage != "pending" ||
            exists_at(*updates, RESULT_NAME) || !all_in(found->journal->files, FileState::old_copy))
            return none();
        // A journal sealed by a version that kept no nonce gets one now, or no result could count.
        if (found->journal->nonce.empty())
            if (auto r = write_journal(state, *updates, *app_dir, *found->journal); !r)
                return app_fail("update", fmt::format("启动更新脚本失败：{}", r.error()));
        const std::string text = build_script(*updates, *app_dir, executable_name(), *found->journal);
        const int fd = ::memfd_create("kordo-update-script", MFD_CLOEXEC);
        if (fd < 0) return app_fail("update", fmt::format("启动更新脚本失败：{}", core::os_error_text(errno)));
        auto written = core::write_all_fd(fd, text);
        if (!written || ::lseek(fd, 0, SEEK_SET) != 0) {
            ::close(fd);
            return app_fail("update", fmt::format("启动更新脚本失败：{}", core::os_error_text(written ? errno : written.error())));
        }
        // The script's name goes on the command line only, so that the shell can be told in a process list.
        // The lock and the result's temporary file, opened here through the
        // folder's handle (no link followed, the result created new) and
        // handed to the script, which opens neither by name.
        const std::string result_tmp = std::string(RESULT_NAME) + ".tmp";
        (void)updates->remove(result_tmp);
        auto result = updates->create_file(result_tmp, 0600);
        const int lock_fd = ::openat(updates->fd(), std::string(LOCK_NAME).c_str(),
                                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat lock_st{};
        const bool lock_ok = lock_fd >= 0 && ::fstat(lock_fd, &lock_st) == 0 && S_ISREG(lock_st.st_mode);
        // Above 9, so that handing one over never overwrites the other.
        const int lock_high = lock_ok ? ::fcntl(lock_fd, F_DUPFD_CLOEXEC, 10) : -1;
        const int result_high = result ? ::fcntl(*result, F_DUPFD_CLOEXEC, 10) : -1;
        const int open_errno = errno;
        if (lock_fd >= 0) ::close(lock_fd);
        if (result) ::close(*result);
        const auto close_handed = [&] {
            if (lock_high >= 0) ::close(lock_high);
            if (result_high >= 0) ::close(result_high);
        };
        if (lock_high < 0 || result_high < 0) {
            close_handed();
            ::close(fd);
            (void)updates->remove(result_tmp);
            const int e = !result ? result.error() : lock_fd >= 0 && !lock_ok ? EINVAL : open_errno;
            return app_fail("update", fmt::format("启动更新脚本失败：{}", core::os_error_text(e)));
        }
        const std::pair<int, int> handed[] = {{lock_high, 9}, {result_high, 8}};
        auto started = platform::spawn_detached(
            {"/bin/sh", "-s", std::to_string(::getpid()), script_path(state).string()}, fd, updates->fd(), handed);
        ::close(fd);
        close_handed();
        if (!started) return app_fail("update", fmt::format("启动更新脚本失败：{}", started.error()));
    }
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
