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
// puts every file back (when the backups cannot, finishes it from the staged
// copies), and tells the user which; a mix of versions that neither can end
// is named at every start until the files are of one version again. The
// version is recorded only once every file is in place.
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
// file, never by name, and only renames copies the program prepared beside
// the installed files; temporary files are always created new, never opened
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
// An interrupted update that neither its backups nor its staged copies could
// end leaves the program's files a mix of two versions. Its journal is kept
// here, in the installation folder, so that every start says which files are
// which until they are all of one version again (a reinstall, a later update).
constexpr std::string_view MIXED_NAME = ".kordo-update-mixed";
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
fs::path mixed_path(const fs::path& app_dir) { return app_dir / MIXED_NAME; }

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

// The update lock, opened through the updates folder's handle (never through
// a link), taken without waiting and held until destroyed. Something other
// than a regular file at its name (a folder, a link, a FIFO) could never be
// locked and would stop every update for ever: it is removed and a lock file
// made afresh, and `found`, when given, says what was there.
class UpdateLock {
public:
    UpdateLock(const AppState& state, const Folder& updates, std::vector<std::string>* found = nullptr) {
        if (auto odd = updates.odd_entry(LOCK_NAME)) {
            (void)updates.remove(LOCK_NAME);
            if (found)
                found->push_back(fmt::format("更新锁文件 {} 是一个{}，不是程序建的文件，已删除并重建",
                                             lock_path(state).string(), *odd));
        }
        const int fd = ::openat(updates.fd(), std::string(LOCK_NAME).c_str(),
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat st{};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) fd_ = fd;
        else if (fd >= 0) ::close(fd);
    }
    ~UpdateLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    explicit operator bool() const { return fd_ >= 0; }
    // Its descriptor: a copy of it shares the lock, which holds while any copy is open.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The folder of `rel` (a file's relative path) below `top` ("staging",
// "backup") in the updates folder; made when `create`.
std::expected<Folder, int> folder_of(const Folder& updates, std::string_view top, const fs::path& rel, bool create) {
    return updates.sub(fs::path(top) / rel.parent_path(), create);
}

// The name a file is written under beside `to` before it takes its place.
std::string temp_leaf(const fs::path& to) { return "." + to.filename().string() + ".kordo-update"; }
fs::path temp_name(const fs::path& to) { return to.parent_path() / temp_leaf(to); }
// The name the installed copy of `to` is kept under beside it while the script replaces it.
fs::path kept_name(const fs::path& to) { return to.parent_path() / ("." + to.filename().string() + ".kordo-previous"); }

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

// Copies the open file `in` to `tmp`, a name of its own (created new), and,
// with `to`, renames it over `to`; with a digest, the copy written must match
// it first. Without `to`, the copy stays at `tmp`.
std::optional<CopyFailure> copy_as(int in, const fs::path& tmp, mode_t mode, std::string_view digest,
                                   const fs::path& to) {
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
    if (!err && !to.empty() && ::rename(tmp.c_str(), to.c_str()) != 0) err = errno;
    if (err) ::unlink(tmp.c_str());
    if (err) return CopyFailure{err, {}};
    return std::nullopt;
}

// Copies the open file `in` beside `to` under a temporary name and renames it
// over `to`, so that a reader sees the old file or the new one, never a part.
// With a digest, the copy written must match it before it is renamed into place.
std::optional<CopyFailure> copy_over(int in, const fs::path& to, mode_t mode, std::string_view digest = {}) {
    return copy_as(in, temp_name(to), mode, digest, to);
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
    bool from_seal = false;    // the journal in the data folder was gone or not the program's: read from the seal
    std::string seal_note;     // when read from the seal, the words that say why
    // Applied over a mix an earlier interruption left: once every file of it is
    // new, the record of that mix goes.
    bool ends_mix = false;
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
std::string journal_json(const Journal& j) {
    json::Writer w;
    w.begin_object();
    w.member("version", j.version).member("stage", j.stage).member("told", j.told);
    if (j.ends_mix) w.member("endsMix", true);
    w.key("files").begin_array();
    for (const auto& f : j.files) {
        w.begin_object();
        w.member("path", f.rel).member("sha256", f.sha256);
        w.member("backupSha256", f.backup ? std::optional<std::string>(f.backup_sha256) : std::nullopt);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.str();
}

core::Result<void> write_journal(const AppState& state, const Folder& updates, const fs::path& app_dir, Journal& j) {
    const std::string text = journal_json(j);
    j.digest = core::sha256_hex(text);
    if (j.nonce.empty()) {
        std::array<std::uint8_t, 32> bytes{};
        core::random_bytes(bytes);
        for (auto b : bytes) j.nonce += fmt::format("{:02x}", b);
    }
    if (auto r = write_whole(seal_path(app_dir), j.digest + " " + j.nonce + "\n" + text); !r) return r;
    return write_own(state, updates, JOURNAL_NAME, text);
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
    const auto* ends_mix = v->find("endsMix");
    if (ends_mix && ends_mix->kind != json::Kind::Bool) return garbled;
    Journal j{version->string, stage->string, told->boolean, {}, core::sha256_hex(text), false, {}, ends_mix && ends_mix->boolean, {}};
    const DataFolder data(state);
    std::set<std::string> seen;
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
    const auto seal = read_seal(app_dir);
    if (seal && seal->journal) {
        // The seal keeps the journal whole: its copy is the program's own,
        // whatever stands in the data folder (gone, replaced, something odd).
        auto j = parse_sealed_journal(state, app_dir, *seal->journal);
        if (!j) return core::fail(j.error());
        j->nonce = seal->nonce;
        if (text && *text && core::sha256_hex(**text) == seal->digest) return Found{std::move(*j), false};
        j->from_seal = true;
        j->seal_note = text && !*text ? std::string("上次更新被中断，更新记录已不在；已按安装目录里的校验记录收尾：")
                                      : fmt::format("上次更新被中断，更新文件夹里的更新记录 {} 不是本程序写下的"
                                                    "（已删除，没有据此改动任何文件）；已按安装目录里的校验记录收尾：",
                                                    journal_path(state).string());
        return Found{std::move(*j), false};
    }
    if (!text) return core::fail(fmt::format("它{}", text.error()));
    if (!*text) {
        if (!seal) return Found{};
        return Found{std::nullopt, true};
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

// Puts the staged new copy of every file that is not new yet in place, first
// to last (each checked against its digest once more); answers the manifest
// paths of those that could not be.
std::vector<std::string> put_forward(const Folder& updates, const std::vector<UpdateFile>& files) {
    std::vector<std::string> broken;
    for (const auto& f : files) {
        if (state_of(f) == FileState::new_copy) continue;
        bool ok = false;
        if (auto in = open_own_copy(updates, STAGING_NAME, f)) {
            std::error_code ec;
            fs::create_directories(f.target.parent_path(), ec);
            ok = !copy_over(*in, f.target, target_mode(f.target, *in), f.sha256);
            ::close(*in);
        }
        if (!ok) broken.push_back(f.rel);
    }
    return broken;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : "、") + i;
    return out;
}

core::Result<void> make_dirs(const fs::path& dir, std::string_view what) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::fail(fmt::format("{}：{}：{}", what, dir.string(), core::os_error_text(ec.value())));
    return {};
}

// Puts beside each installed file of `j` its new copy (from the staged one)
// and a copy of the installed file it replaces, under names of the program's
// own, each written new and checked against its digest: the script then only
// renames within the installation, and opens nothing in the data folder.
core::Result<void> prepare_for_script(const Folder& updates, const Journal& j) {
    for (const auto& f : j.files) {
        std::string odd;
        auto in = open_own_copy(updates, STAGING_NAME, f, &odd);
        if (!in)
            return core::fail(fmt::format("暂存文件 {}：{}", f.staged.string(),
                                          odd.empty() ? core::os_error_text(in.error()) : "是一个" + odd + "，不是普通文件"));
        if (auto r = make_dirs(f.target.parent_path(), "创建应用目录失败"); !r) {
            ::close(*in);
            return r;
        }
        auto e = copy_as(*in, temp_name(f.target), target_mode(f.target, *in), f.sha256, {});
        ::close(*in);
        if (e)
            return core::fail(e->mismatch.empty()
                                  ? fmt::format("{}：{}", temp_name(f.target).string(), core::os_error_text(e->error))
                                  : fmt::format("暂存文件 {} 与记录的摘要不符", f.staged.string()));
        if (!f.backup) continue;
        auto installed = update::open_regular_file(f.target, false);
        if (!installed) return core::fail(fmt::format("{}：{}", f.target.string(), core::os_error_text(installed.error())));
        e = copy_as(*installed, kept_name(f.target), target_mode(f.target, -1), f.backup_sha256, {});
        ::close(*installed);
        if (e)
            return core::fail(e->mismatch.empty()
                                  ? fmt::format("{}：{}", kept_name(f.target).string(), core::os_error_text(e->error))
                                  : fmt::format("{} 已不是更新前记录的版本", f.target.string()));
    }
    return {};
}

// Removes what prepare_for_script put beside the installed files.
void unprepare(const Journal& j) {
    for (const auto& f : j.files) {
        ::unlink(temp_name(f.target).c_str());
        ::unlink(kept_name(f.target).c_str());
    }
}

// The script runs in the updates folder (its working folder is set from the
// handle). It only renames the copies the program prepared beside the
// installed files (prepare_for_script) within the installation; of the data
// folder it makes only its mark and its result there, both new.
std::string build_script(const fs::path& app_dir, std::string_view exe, const Journal& j) {
    const auto& files = j.files;
    std::string s;
    s += "#!/bin/sh\n";
    s += "# Kordo 增量更新：等旧进程彻底退出后换上程序在安装目录里备好的新文件并重启；任何一个文件失败都恢复全部文件。\n";
    s += "# 在更新文件夹里运行（程序把它设为工作目录并从打开的文件读入本脚本）。\n";
    // Its working folder is in the data folder, which someone else may write:
    // a command is looked up in the system's folders only, never there (as a
    // PATH with "." or an empty entry would have it).
    s += "PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin\nexport PATH\n";
    s += "APPDIR=" + quote_sh(app_dir.string()) + "\n";
    s += "RESULT=" + quote_sh(RESULT_NAME) + "\n";
    s += "MARK=" + quote_sh(INSTALLING_NAME) + "\n";
    s += "SCRIPT=" + quote_sh(SCRIPT_NAME) + "\n";
    s += "NONCE=" + quote_sh(j.nonce) + "\n";
    s += "EXE=" + quote_sh(exe) + "\n";
    s += "OLDPID=\"$1\"\n";
    // The program handed over its own update lock (descriptor 9, already
    // held) and the result's temporary file (8): nothing here opens them by
    // name, so nothing planted at their names is written through or waited on.
    // The lock is released when the script ends, however it ends.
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
    // From here on an interruption is settled by the next start. The mark is
    // made new (noclobber creates with O_EXCL) after removing what stands at
    // its name, so that nothing planted there is written through.
    s += "rm -f -- \"$MARK\" 2>/dev/null\n";
    s += "(set -C; : > \"$MARK\") 2>/dev/null\n";
    // Renames the prepared copy $2 over the installed file $1, once it still
    // matches its digest $3; a folder where the file goes is refused: nothing
    // is moved into it.
    s += "REASON=\n";
    s += "swap_in() {\n";
    s += "  n=0\n";
    s += "  while [ \"$n\" -lt 10 ]; do\n";
    s += "    if [ -d \"$1\" ]; then REASON=folder; return 1; fi\n";
    s += "    sum=$(sha256sum < \"$2\" 2>/dev/null)\n";
    s += "    if [ \"${sum%% *}\" != \"$3\" ]; then return 1; fi\n";
    s += "    if mv -f -T -- \"$2\" \"$1\" 2>/dev/null; then return 0; fi\n";
    s += "    n=$((n + 1))\n";
    s += "    sleep 1 9>&-\n";
    s += "  done\n";
    s += "  return 1\n";
    s += "}\n";
    s += "FAILED=\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        s += "if [ -z \"$FAILED\" ]; then\n";
        s += fmt::format("  if swap_in {} {} {}; then DONE_{}=1; else FAILED={}; fi\n", quote_sh(f.target.string()),
                         quote_sh(temp_name(f.target).string()), quote_sh(f.sha256), i, i);
        s += "fi\n";
    }
    // Whatever could not be put back here, the next start finds and says.
    s += "if [ -n \"$FAILED\" ]; then\n";
    s += "  WHY=\"$REASON\"\n";
    for (std::size_t k = files.size(); k-- > 0;) {
        const auto& f = files[k];
        std::string undo = f.backup ? fmt::format("swap_in {} {} {}", quote_sh(f.target.string()),
                                                  quote_sh(kept_name(f.target).string()), quote_sh(core::ascii_lower(f.backup_sha256)))
                                    : fmt::format("rm -f -- {}", quote_sh(f.target.string()));
        s += fmt::format("  if [ -n \"$DONE_{}\" ]; then {}; fi\n", k, undo);
    }
    s += "  printf 'failed\\n%s\\n%s\\n%s\\n' \"$NONCE\" \"$FAILED\" \"$WHY\" >&8\n";
    s += "else\n";
    s += "  printf 'ok\\n%s\\n' \"$NONCE\" >&8\n";
    s += "fi\n";
    s += "exec 8>&-\n";
    // What is left of the prepared copies.
    for (const auto& f : files)
        s += fmt::format("rm -f -- {} {}\n", quote_sh(temp_name(f.target).string()), quote_sh(kept_name(f.target).string()));
    s += "mv -f -T -- \"$RESULT.tmp\" \"$RESULT\"\n";
    // The journal and its seal stay for the start, which takes the outcome
    // only for them; the mark goes, as nothing is being replaced any more.
    s += "rm -f -- \"$MARK\"\n";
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

// The first copy under `top` that ending the update from it would use and
// that is not the copy the journal recorded (missing, not a regular file,
// another digest): the backups for putting files back, the staged copies for
// finishing the update.
std::optional<std::string> unusable_copy(const Folder& updates, const AppState& state, const Journal& j,
                                         std::string_view top) {
    const bool back = top == BACKUP_NAME;
    const std::string_view what = back ? "备份" : "暂存的新版本副本";
    for (const auto& f : j.files) {
        const FileState now = state_of(f);
        if (back ? (!f.backup || now == FileState::old_copy) : now == FileState::new_copy) continue;
        const fs::path shown = (back ? backup_dir(state) : staging_dir(state)) / f.path;
        const std::string& want = back ? f.backup_sha256 : f.sha256;
        std::string odd;
        auto in = open_own_copy(updates, top, f, &odd);
        if (!in && !odd.empty())
            return fmt::format("{} 的{}无法使用：打开文件失败：{}：是一个{}，不是普通文件", f.rel, what, shown.string(), odd);
        if (!in)
            return fmt::format("{} 的{}无法使用：打开文件失败：{}：{}", f.rel, what, shown.string(), core::os_error_text(in.error()));
        auto d = update::sha256_fd(*in, shown.string());
        ::close(*in);
        if (!d) return fmt::format("{} 的{}无法使用：{}", f.rel, what, d.error());
        if (*d != want) return fmt::format("{} 的{} {} 与记录的摘要不符", f.rel, what, shown.string());
    }
    return std::nullopt;
}

// The files of an update by what they are now.
struct Mix {
    std::vector<std::string> fresh, old, other;
    bool settled() const { return other.empty() && (fresh.empty() || old.empty()); }
};

Mix mix_of(const Journal& j) {
    Mix m;
    for (const auto& f : j.files) {
        switch (state_of(f)) {
        case FileState::new_copy: m.fresh.push_back(f.rel); break;
        case FileState::old_copy: m.old.push_back(f.rel); break;
        case FileState::other: m.other.push_back(f.rel); break;
        }
    }
    return m;
}

std::string mix_words(const Journal& j, const Mix& m) {
    std::vector<std::string> parts;
    if (!m.fresh.empty()) parts.push_back(fmt::format("{} 已是 v{} 的", joined(m.fresh), plain_version(j.version)));
    if (!m.old.empty()) parts.push_back(fmt::format("{} 仍是更新前的版本", joined(m.old)));
    if (!m.other.empty()) parts.push_back(fmt::format("{} 两者都不是", joined(m.other)));
    std::string listed;
    for (const auto& p : parts) listed += (listed.empty() ? "" : "，") + p;
    return fmt::format("程序的文件新旧混杂：{}。请重新安装本程序，或在“设置 → 更新”中重新应用更新；在此之前每次启动都会这样提示",
                       listed);
}

// Everything of an update is in place: its version is recorded, its copies
// go, and so does the record of a mix it was applied over.
void complete_update(AppState& state, const Folder& updates, const fs::path& app_dir, const Journal& j) {
    if (auto g = state.conn.lock()) write_setting_json(**g, "update.lastVersion", json::Value::make_string(j.version));
    (void)updates.remove(STAGING_NAME);
    (void)updates.remove(BACKUP_NAME);
    if (j.ends_mix) ::unlink(mixed_path(app_dir).c_str());
}

// How the files of an update that did not finish were left.
struct Ending {
    enum Kind { back, forward, mixed } kind;
    std::string why;  // forward: why the backups could not be used; mixed: why neither could
};

// Ends an update that did not finish: every file put back from its backup;
// when the backups cannot do that, finished from the staged copies; when
// neither can, the mix is recorded beside the program, where every start
// finds it. The update's copies go in each case.
Ending end_update(AppState& state, const Folder& updates, const fs::path& app_dir, const Journal& j) {
    auto no_back = unusable_copy(updates, state, j, BACKUP_NAME);
    if (!no_back) {
        auto broken = put_back(updates, j.files);
        if (broken.empty()) {
            (void)updates.remove(STAGING_NAME);
            (void)updates.remove(BACKUP_NAME);
            return {Ending::back, {}};
        }
        no_back = fmt::format("{} 未能恢复为更新前的版本", joined(broken));
    }
    auto no_forward = unusable_copy(updates, state, j, STAGING_NAME);
    if (!no_forward) {
        auto broken = put_forward(updates, j.files);
        if (broken.empty()) {
            complete_update(state, updates, app_dir, j);
            return {Ending::forward, *no_back};
        }
        no_forward = fmt::format("{} 未能替换为新版本", joined(broken));
    }
    std::string why = *no_back + "；" + *no_forward;
    Journal kept = j;
    kept.stage = "applying";
    kept.ends_mix = false;
    if (auto r = write_whole(mixed_path(app_dir), journal_json(kept)); !r) why += "（" + r.error() + "）";
    (void)updates.remove(STAGING_NAME);
    (void)updates.remove(BACKUP_NAME);
    return {Ending::mixed, std::move(why)};
}

// The words for how an interrupted update was ended, after `what` ("上次更新到 v5.0 时被中断").
std::string ending_words(const Journal& j, const Ending& e, std::string_view what) {
    const std::string version(plain_version(j.version));
    switch (e.kind) {
    case Ending::back:
        return fmt::format("{}，没有完成：所有文件已恢复为更新前的版本，请重新检查并应用更新", what);
    case Ending::forward:
        return fmt::format("{}；更新前的备份无法使用（{}），暂存的 v{} 文件与更新记录相符，已用它们完成更新", what, e.why,
                           version);
    case Ending::mixed:
        break;
    }
    return fmt::format("{}，无法收尾：{}。{}", what, e.why, mix_words(j, mix_of(j)));
}

// What a mix recorded beside the program says at this start, once; the
// record goes when the files are all of one version again.
// Only `settling` (under the update lock) removes it.
std::optional<std::string> recorded_mix(AppState& state, const fs::path& app_dir, bool settling) {
    const fs::path path = mixed_path(app_dir);
    auto text = update::read_own_file(path, MAX_JOURNAL_BYTES);
    if (text && !*text) return std::nullopt;
    std::optional<Journal> j;
    if (text)
        if (auto parsed = parse_journal(state, app_dir, **text)) j = std::move(*parsed);
    if (!j) {
        if (!settling) return std::nullopt;
        ::unlink(path.c_str());
        return fmt::format("安装目录里记录程序文件新旧混杂的 {} 无法读取，已删除；如程序运行不正常，请重新安装本程序",
                           path.string());
    }
    const Mix m = mix_of(*j);
    if (!m.settled()) return mix_words(*j, m);
    if (!settling) return std::nullopt;
    ::unlink(path.c_str());
    if (m.fresh.empty()) return "程序的文件已都是更新前的版本，不再新旧混杂";
    if (auto g = state.conn.lock()) write_setting_json(**g, "update.lastVersion", json::Value::make_string(j->version));
    return fmt::format("程序的文件已都是 v{} 的，不再新旧混杂", plain_version(j->version));
}

// True when a mix of two versions is recorded beside the program and `plan`
// lists every file of it, no older than the newer of the two.
bool ends_recorded_mix(const AppState& state, const fs::path& app_dir, const UpdatePlan& plan) {
    auto text = update::read_own_file(mixed_path(app_dir), MAX_JOURNAL_BYTES);
    if (!text || !*text) return false;
    auto mix = parse_journal(state, app_dir, **text);
    if (!mix || update::compare_versions(plan.manifest.version, mix->version) < 0) return false;
    return std::ranges::all_of(mix->files, [&](const UpdateFile& f) {
        return std::ranges::any_of(plan.files, [&](const update::ChangedFile& c) { return c.path == f.rel; });
    });
}

AppResult<ApplyResult> run_update_apply(AppState& state, const std::optional<std::string>& base_arg) {
    auto plan = fetch_update_plan(state, base_arg);
    if (!plan) return std::unexpected(plan.error());
    ApplyResult out;
    out.version = plan->manifest.version;
    auto app_dir = software_dir(state);
    if (!app_dir) return std::unexpected(app_dir.error());
    // Over files an interruption left a mix of two versions, an update that
    // lists every one of them and is no older than the newer of the two puts
    // them all right, even when the program itself is of its version already.
    const bool ends_mix = ends_recorded_mix(state, *app_dir, *plan);
    if (!ends_mix && update::compare_versions(plan->manifest.version, update::CURRENT_VERSION) <= 0) {
        out.message = fmt::format("当前已是最新版本（{}）", update::CURRENT_VERSION);
        return out;
    }
    auto [count, total] = update::count_changed_files(plan->files);
    if (count == 0) {
        // Every file of the mix is the manifest's already.
        if (ends_mix) ::unlink(mixed_path(*app_dir).c_str());
        out.message = "文件已是最新，无需下载";
        return out;
    }
    std::string base = plan->base_url;
    if (!base.ends_with('/')) base += '/';
    const std::string exe = executable_name();
    own_updates_dir(state);
    auto updates = open_updates(state);
    if (!updates) return apply_fail(updates.error());
    // One run at a time from here: two would share the staging folder.
    const UpdateLock lock(state, *updates);
    if (!lock) return apply_fail("另一个 Kordo 进程正在更新本程序，请等它完成后再试");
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
    Journal journal{out.version, "applying", false, {}, {}, false, {}, ends_mix, {}};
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
        std::string text = build_script(*app_dir, core::trim(exe), journal);
        if (auto r = write_own(state, *updates, SCRIPT_NAME, text, "写入更新脚本失败"); !r) return undo(r.error());
        out.script = script_path(state).string();
    } else {
        for (const auto& f : journal.files) out.replaced.push_back(f.rel);
        // Everything is in place: the staged copies, the backups and the journal have done their work.
        complete_update(state, *updates, *app_dir, journal);
        remove_journal(*updates, *app_dir);
    }
    if (out.script) {
        // A pending update has its version recorded once the script has installed every file.
        auto g = state.conn.lock();
        if (!g) return std::unexpected(g.error());
        write_setting_json(**g, "update.pendingScript", json::Value::make_string(*out.script));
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
        ::unlink(kept_name(f.target).c_str());
        if (f.backup)
            if (auto dir = folder_of(updates, BACKUP_NAME, f.path, false)) (void)dir->remove(temp_leaf(f.path));
    }
}

// What the script said it could not do, naming the journal's own file.
std::string script_failure_what(const Journal& j, const ScriptResult& r) {
    if (r.failed && *r.failed < j.files.size()) {
        const std::string& name = j.files[*r.failed].rel;
        return r.folder ? fmt::format("{} 在安装目录里是一个文件夹，不能用文件替换", name) : fmt::format("无法替换 {}", name);
    }
    return "有文件无法替换";
}

// Finishes or ends an update the files of which an interruption left as they
// are: finished when every file is new already, otherwise ended from its
// copies. The words say which.
std::string settle_interrupted(AppState& state, const Folder& updates, const fs::path& app_dir, const Journal& j) {
    const std::string version(plain_version(j.version));
    if (all_in(j.files, FileState::new_copy)) {
        complete_update(state, updates, app_dir, j);
        return j.seal_note + fmt::format("上次更新到 v{} 时被中断，但所有文件都已替换为新版本，更新已完成", version);
    }
    return j.seal_note + ending_words(j, end_update(state, updates, app_dir, j), fmt::format("上次更新到 v{} 时被中断", version));
}

}  // namespace

std::optional<std::string> settle_finished_update(AppState& state) {
    std::vector<std::string> said;
    if (auto retired = retire_settings_key(state)) said.push_back(std::move(*retired));
    auto app_dir = software_dir(state);
    // Set once this start may change the installation (it holds the update lock).
    bool settling = false;
    const auto tell = [&](std::optional<std::string> words) -> std::optional<std::string> {
        if (words) said.push_back(std::move(*words));
        // A mix of two versions is said at every start, once, until it is settled.
        if (app_dir)
            if (auto mix = recorded_mix(state, *app_dir, settling))
                if (std::ranges::none_of(said, [&](const std::string& w) { return w.ends_with(*mix); }))
                    said.push_back(std::move(*mix));
        if (said.empty()) return std::nullopt;
        std::string out;
        for (const auto& w : said) out += (out.empty() ? "" : "\n") + w;
        return out;
    };
    std::error_code ec;
    const bool sealed = app_dir && fs::exists(fs::symlink_status(seal_path(*app_dir), ec));
    // No update ever ran, unless its seal says otherwise.
    if (!sealed && !fs::exists(fs::symlink_status(updates_dir(state), ec))) return tell(std::nullopt);
    if (auto found = own_updates_dir(state)) said.push_back(*found);
    auto opened = open_updates(state);
    if (!opened) return tell(opened.error());
    const Folder& updates = *opened;
    // Whoever holds the lock is at work on the installation and reports itself.
    const UpdateLock lock(state, updates, &said);
    // Held with a seal beside the program: the files are being replaced, or
    // whoever holds the lock keeps this start from settling them. Said at
    // every start until it is settled.
    if (!lock && sealed)
        return tell(fmt::format("更新正在进行或已中断：更新锁 {} 被另一个进程占用，安装目录里还有未完成的更新记录 {}。"
                                "如果没有正在进行的更新，请关闭所有 Kordo 进程后重新启动；若仍如此，请重新安装本程序",
                                lock_path(state).string(), seal_path(*app_dir).string()));
    if (!lock || !app_dir) return tell(std::nullopt);
    settling = true;

    bool found_result = false;
    std::string unreadable;
    const auto result = take_script_result(updates, found_result, unreadable);
    auto found = read_journal(state, updates, *app_dir);
    std::optional<std::string> refused;
    if (!found) refused = found.error();
    if (refused) {
        // Not what the program wrote: nothing is done after it, and it must
        // not stop the next update.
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
            complete_update(state, updates, *app_dir, j);
            drop_pending_update(state, updates, *app_dir);
            (void)updates.remove(INSTALLING_NAME);
            return tell(j.from_seal ? std::optional<std::string>(fmt::format(
                                          "上次更新被中断，更新记录已不在；已按安装目录里的校验记录确认：更新到 v{} 已完成", version))
                                    : std::nullopt);
        }
        if (!result->ok) {
            const Ending ending = end_update(state, updates, *app_dir, j);
            const std::string what = fmt::format("更新到 v{} 未能完成：{}", version, script_failure_what(j, *result));
            if (ending.kind == Ending::back)
                return finish(what + "，所有文件已恢复为更新前的版本，请稍后重新检查更新");
            return finish(ending_words(j, ending, what));
        }
        return finish(settle_interrupted(state, updates, *app_dir, j));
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
    return finish(settle_interrupted(state, updates, *app_dir, j));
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
    auto updates = open_updates(state);
    if (!updates) return app_fail("update", fmt::format("启动更新脚本失败：{}", updates.error()));
    const UpdateLock lock(state, *updates);
    if (!lock) return app_fail("update", "另一个 Kordo 进程正在更新本程序，请等它完成后再试");
    // The script is written afresh from the checked journal of the waiting
    // update and handed to the shell as an open file: whatever lies at its
    // name, now or later, is never what runs.
    auto found = read_journal(state, *updates, *app_dir);
    if (!found || !found->journal || found->journal->from_seal || found->journal->stage != "pending" ||
        !all_in(found->journal->files, FileState::old_copy))
        return none();
    Journal& j = *found->journal;
    // No script is at work while this holds the lock, and every file is as
    // before: whatever stands at the result's name (a result nobody took, a
    // FIFO, a link) tells nothing, and the script's own result replaces it.
    (void)updates->remove(RESULT_NAME);
    // The staged copies are checked before this process ends: one that no
    // longer matches could never be installed.
    if (auto bad = unusable_copy(*updates, state, j, STAGING_NAME)) {
        drop_pending_update(state, *updates, *app_dir);
        (void)updates->remove(STAGING_NAME);
        (void)updates->remove(BACKUP_NAME);
        return app_fail("update", fmt::format("无法完成更新：{}。已放弃这次更新，所有文件仍是更新前的版本，请重新检查并应用更新", *bad));
    }
    // A journal sealed by a version that kept no nonce gets one now, or no result could count.
    if (j.nonce.empty())
        if (auto r = write_journal(state, *updates, *app_dir, j); !r)
            return app_fail("update", fmt::format("启动更新脚本失败：{}", r.error()));
    if (auto r = prepare_for_script(*updates, j); !r) {
        unprepare(j);
        return app_fail("update", fmt::format("启动更新脚本失败：{}", r.error()));
    }
    const auto fail = [&](int e) {
        unprepare(j);
        return app_fail("update", fmt::format("启动更新脚本失败：{}", core::os_error_text(e)));
    };
    const std::string text = build_script(*app_dir, executable_name(), j);
    const int fd = ::memfd_create("kordo-update-script", MFD_CLOEXEC);
    if (fd < 0) return fail(errno);
    auto written = core::write_all_fd(fd, text);
    if (!written || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return fail(written ? errno : written.error());
    }
    // The result's temporary file, created new through the folder's handle,
    // and a copy of this process's own lock (the script holds it from the
    // moment it starts, with no gap in which a start could take the waiting
    // update for an abandoned one) are handed to the script, which opens
    // neither by name. Above 9, so that handing one over never overwrites the other.
    const std::string result_tmp = std::string(RESULT_NAME) + ".tmp";
    auto result = updates->create_file(result_tmp, 0600);
    const int lock_high = ::fcntl(lock.fd(), F_DUPFD_CLOEXEC, 10);
    const int lock_errno = errno;
    const int result_high = result ? ::fcntl(*result, F_DUPFD_CLOEXEC, 10) : -1;
    const int result_errno = errno;
    // The working folder too: the folder's own descriptor may be 8 or 9.
    const int cwd_high = ::fcntl(updates->fd(), F_DUPFD_CLOEXEC, 10);
    const int e = !result ? result.error() : lock_high < 0 ? lock_errno : result_high < 0 ? result_errno : errno;
    if (result) ::close(*result);
    const auto close_handed = [&] {
        for (int h : {lock_high, result_high, cwd_high})
            if (h >= 0) ::close(h);
    };
    if (lock_high < 0 || result_high < 0 || cwd_high < 0) {
        close_handed();
        ::close(fd);
        (void)updates->remove(result_tmp);
        return fail(e);
    }
    const std::pair<int, int> handed[] = {{lock_high, 9}, {result_high, 8}};
    // The script's name goes on the command line only, so that the shell can be told in a process list.
    auto started = platform::spawn_detached(
        {"/bin/sh", "-s", std::to_string(::getpid()), script_path(state).string()}, fd, cwd_high, handed);
    ::close(fd);
    close_handed();
    if (!started) {
        unprepare(j);
        return app_fail("update", fmt::format("启动更新脚本失败：{}", started.error()));
    }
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
