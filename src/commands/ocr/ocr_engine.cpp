#include "src/commands/ocr/ocr_engine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/try_file_lock.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/archive.hpp"
#include "epub-core/src/import/local_file.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/files.hpp"
#include "epub-store/src/settings.hpp"
#include "epub-store/src/with_db.hpp"
#include "epub-update/src/apply/files.hpp"
#include "epub-update/src/net/http_client.hpp"
#include "platform/src/fd_io.hpp"
#include "src/app/exe_path.hpp"
#include "src/app/setup.hpp"
#include "src/app/user_config.hpp"
#include "src/commands/ocr/ocr_files.hpp"
#include "src/commands/push/push_text.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

namespace json = core::json;

namespace {

// The names of the engine's program, in the order they are looked for; the
// Linux builds of the engine come without the ".exe".
constexpr std::array<std::string_view, 6> ENGINE_NAMES = {"RapidOCR-json.exe", "kordo-ocr.exe", "rapidocr.exe",
                                                          "RapidOCR-json",     "kordo-ocr",     "rapidocr"};

// A download larger than this is stopped.
constexpr std::uint64_t MAX_PACKAGE_BYTES = 1ull << 30;

std::optional<fs::path> exe_in(const fs::path& folder) {
    for (std::string_view name : ENGINE_NAMES) {
        fs::path p = folder / std::string(name);
        if (is_plain_file(p)) return p;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// The engine's place in the user's own app-data folder, and beside it the
// digests of every file the program put there.
constexpr std::string_view ENGINE_FOLDER = "ocr-engine";
constexpr std::string_view DIGESTS_NAME = "ocr-engine.sha256";
// Where an older version kept the engine: the data folder. Never run from there.
constexpr std::string_view OLD_ENGINE_FOLDER = "ocr";
constexpr std::string_view IGNORED_TOLD_KEY = "ocr.ignoredEngineTold";

bool within(const fs::path& outer, const fs::path& p) {
    const auto [o, q] = std::mismatch(outer.begin(), outer.end(), p.begin(), p.end());
    return o == outer.end();
}

// A folder or file only this user can change: theirs, no link, and not
// writable by the group or others.
bool only_mine(const fs::path& p, bool folder) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

fs::path digests_file(const fs::path& engine_dir) { return engine_dir.parent_path() / std::string(DIGESTS_NAME); }

// "HEX  relative/path" lines, as `sha256sum` writes them.
std::map<std::string, std::string> read_digests(const fs::path& file) {
    std::map<std::string, std::string> out;
    auto text = read_whole_file(file);
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.size() > 66 && line.substr(64, 2) == "  ") {
            out.emplace(std::string(line.substr(66)), std::string(line.substr(0, 64)));
        }
    }
    return out;
}

// The files below the folder by their relative paths; none when a link or
// anything but files and folders stands there.
std::optional<std::vector<std::string>> files_below(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const auto type = it->symlink_status(ec).type();
        if (ec) return std::nullopt;
        if (type == fs::file_type::directory) continue;
        if (type != fs::file_type::regular) return std::nullopt;
        out.push_back(it->path().lexically_relative(folder).generic_string());
    }
    return out;
}

// The engine runs only as the program installed it: its folder and the
// digests beside it are the user's alone, and every file in the folder is
// one the digests name, with those bytes.
bool engine_as_installed(const fs::path& folder) {
    const fs::path list = digests_file(folder);
    if (!only_mine(folder.parent_path(), true) || !only_mine(folder, true) || !only_mine(list, false)) return false;
    const auto digests = read_digests(list);
    const auto files = files_below(folder);
    if (!files || files->size() != digests.size()) return false;
    for (const auto& rel : *files) {
        auto want = digests.find(rel);
        if (want == digests.end()) return false;
        auto got = update::sha256_file(folder / rel);
        if (!got || *got != want->second) return false;
    }
    return true;
}

}  // namespace

fs::path ocr_engine_dir(const fs::path& root) {
    auto app = resolve_app_data_dir();
    if (!app) return {};
    const fs::path dir = app->lexically_normal() / std::string(ENGINE_FOLDER);
    fs::path data = root.lexically_normal();
    if (!data.has_filename()) data = data.parent_path();  // "…/" reads as "…"
    // A data folder laid over the program's own: no engine there.
    if (within(data, dir) || within(dir, data)) return {};
    return dir;
}

std::optional<fs::path> ocr_engine_exe_in(const fs::path& folder) {
    if (!is_folder(folder)) return std::nullopt;
    if (auto p = exe_in(folder)) return p;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (!is_folder(it->path())) continue;
        if (auto p = exe_in(it->path())) return p;
    }
    return std::nullopt;
}

std::optional<fs::path> find_ocr_engine_exe(const fs::path& folder) {
    if (folder.empty()) return std::nullopt;
    auto exe = ocr_engine_exe_in(folder);
    if (!exe || !engine_as_installed(folder)) return std::nullopt;
    return exe;
}

std::optional<std::string> ignored_ocr_engine_notice(store::AppState& state) {
    const fs::path old = state.root / std::string(OLD_ENGINE_FOLDER);
    const auto exe = ocr_engine_exe_in(old);
    if (!exe) return std::nullopt;
    const std::string where = path_text(*exe);
    auto told = store::with_db(state, [&](store::Connection& c) -> store::DbResult<bool> {
        auto seen = store::read_setting(c, IGNORED_TOLD_KEY);
        if (!seen) return std::unexpected(seen.error());
        if (*seen && **seen == json::quote(where)) return true;
        if (auto r = store::write_setting(c, IGNORED_TOLD_KEY, json::quote(where)); !r) return std::unexpected(r.error());
        return false;
    });
    if (!told || *told) return std::nullopt;
    // The box names the folder only: the names below it are whoever wrote
    // the data folder's, and read as the program's own words here.
    return fmt::format("数据文件夹中的 OCR 引擎程序（位于 {}）没有被运行，今后也不会运行：OCR 引擎只从本程序安装的位置运行。"
                       "如需识别扫描版 PDF，请在「设置」中重新安装 OCR 引擎。",
                       path_text(old));
}

std::string write_ocr_manifest(const OcrManifest& m) {
    return fmt::format("{{\n  \"version\": {},\n  \"source\": {},\n  \"installedAt\": {}\n}}", json::quote(m.version),
                       json::quote(m.source), json::quote(m.installed_at));
}

std::optional<OcrManifest> read_ocr_manifest(std::string_view text) {
    if (!core::is_valid_utf8(text)) return std::nullopt;
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    static constexpr std::array<json::Field, 3> fields = {json::Field{"version"}, json::Field{"source"},
                                                         json::Field{"installedAt"}};
    OcrManifest m;
    std::vector<bool> seen;
    auto shape = json::visit_record(
        *v, fields, "struct OcrManifest",
        [&](std::size_t i, const json::Value& f) {
            return json::read_into(i == 0 ? m.version : i == 1 ? m.source : m.installed_at, f);
        },
        &seen);
    if (!shape) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!(shape->from_array ? i < shape->array_len : seen[i])) return std::nullopt;
    }
    return m;
}

std::string ocr_package_url(store::AppState& state) {
    // The user's own setting only: an address in the data folder, which
    // someone else may have written, is neither fetched nor shown as the
    // program's.
    if (auto own = read_user_setting(state.root, "ocr.packageUrl"); own && *own) return std::move(**own);
    return ocr_builtin_package_url();
}

OcrEngineStatus ocr_engine_status(store::AppState& state) {
    const fs::path dir = ocr_engine_dir(state.root);
    OcrEngineStatus s;
    const auto exe = find_ocr_engine_exe(dir);
    s.installed = exe.has_value();
    s.engine_dir = path_text(dir);
    if (exe) s.executable_path = path_text(*exe);
    if (auto text = read_whole_file(dir / "manifest.json")) {
        if (auto m = read_ocr_manifest(*text)) s.version = m->version;
    }
    s.package_url = ocr_package_url(state);
    return s;
}

void write_ocr_engine_status(json::Writer& w, const OcrEngineStatus& s) {
    w.begin_object();
    w.member("installed", s.installed);
    w.member("engineDir", s.engine_dir);
    w.member("executablePath", s.executable_path);
    w.member("version", s.version);
    w.member("packageUrl", s.package_url);
    w.end_object();
}

store::AppResult<OcrEngineStatus> remove_ocr_engine(store::AppState& state) {
    const fs::path dir = ocr_engine_dir(state.root);
    struct stat st {};
    if (!dir.empty() && ::lstat(dir.c_str(), &st) == 0) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) return std::unexpected(store::from_io_error(ec));
        remove_quietly(digests_file(dir));
    }
    return ocr_engine_status(state);
}

namespace {

// The entry's place under the staging folder, or none for a name that would
// leave it: NUL, a root, a drive or share prefix, or more ".." than folders.
std::optional<std::string> staged_entry_path(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.front() == '/' || name.front() == '\\') return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= name.size()) {
        std::size_t end = name.find_first_of("/\\", pos);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(pos, end - pos);
        if (first && part.size() >= 2 && part[1] == ':') return std::nullopt;
        first = false;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool looks_executable(std::string_view bytes) { return bytes.starts_with("\x7f" "ELF") || bytes.starts_with("#!"); }

}  // namespace

namespace {

// Streams one file entry into `target`; a file of that name is replaced.
store::AppResult<void> unpack_entry(core::Archive& archive, std::size_t index, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(store::from_io_error(ec));
    // A folder already standing where the file goes is the package's own contradiction.
    if (is_folder(target)) return std::unexpected(store::from_io_error(EISDIR));
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(store::from_io_error(errno));
    int write_error = 0;
    bool first = true, executable = false;
    auto read = archive.read_to(index, [&](std::string_view chunk) {
        if (first) executable = looks_executable(chunk);
        first = false;
        write_error = platform::write_all_fd(fd, chunk.data(), chunk.size());
        return write_error == 0;
    });
    if (::close(fd) != 0 && write_error == 0 && read) write_error = errno;
    if (write_error != 0) return std::unexpected(store::from_io_error(write_error));
    if (!read) return store::app_fail("import", "读取压缩包条目失败：" + read.error());
    if (executable) ::chmod(target.c_str(), 0755);
    return {};
}

store::AppResult<void> unpack_package(const fs::path& package, const fs::path& staging, std::stop_token stop) {
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(store::from_io_error(ec));

    // A regular file within the bound; its entries then stream from the file
    // to the disk, so the package is never held in memory.
    struct stat st {};
    if (::stat(package.c_str(), &st) != 0) return std::unexpected(store::from_io_error(errno));
    if (!S_ISREG(st.st_mode)) return store::app_fail("io", "文件操作失败：不是普通文件");
    if (static_cast<std::uint64_t>(st.st_size) > MAX_PACKAGE_BYTES) {
        return store::app_fail("import", fmt::format("OCR 引擎压缩包格式无效：压缩包超过 {} MiB", MAX_PACKAGE_BYTES >> 20));
    }
    if (::access(package.c_str(), R_OK) != 0) return std::unexpected(store::from_io_error(errno));
    auto archive = core::Archive::open_file(package);
    if (!archive) return store::app_fail("import", "OCR 引擎压缩包格式无效：" + archive.error());
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
        if (stop.stop_requested()) return std::unexpected(cancelled_error());
        const std::string name = archive->entries()[i].name;
        auto rel = staged_entry_path(name);
        if (!rel) continue;
        const fs::path target = staging / *rel;
        if (name.ends_with('/') || name.ends_with('\\')) {
            fs::create_directories(target, ec);
            if (ec) return std::unexpected(store::from_io_error(ec));
            continue;
        }
        if (auto r = unpack_entry(*archive, i, target); !r) return r;
    }
    return {};
}

store::AppResult<void> replace_engine(const fs::path& staging, const fs::path& engine_dir) {
    std::error_code ec;
    if (is_folder(engine_dir)) {
        fs::directory_iterator it(engine_dir, ec), end;
        if (ec) return std::unexpected(store::from_io_error(ec));
        std::vector<fs::path> old;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            if (it->path().filename() == OCR_PACKAGE_TMP_NAME) continue;
            old.push_back(it->path());
        }
        for (const auto& p : old) remove_quietly(p);
    } else {
        fs::create_directories(engine_dir, ec);
        if (ec) return std::unexpected(store::from_io_error(ec));
    }
    fs::directory_iterator it(staging, ec), end;
    if (ec) return std::unexpected(store::from_io_error(ec));
    std::vector<fs::path> fresh;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        fresh.push_back(it->path());
    }
    for (const auto& p : fresh) {
        fs::rename(p, engine_dir / p.filename(), ec);
        if (ec) return std::unexpected(store::from_io_error(ec));
    }
    return {};
}

}  // namespace

namespace {

// Held by an installation from before it clears the staging folder until it
// has emptied it again: the start-up of another process sharing the data
// folder then leaves that staging folder alone.
core::TryFileLock install_lock(const fs::path& root) { return core::TryFileLock(root / "ocr-staging.lock"); }

}  // namespace

void clear_stale_ocr_staging(const fs::path& root) {
    const fs::path dir = ocr_engine_dir(root);
    if (dir.empty()) return;
    const fs::path staging = dir.parent_path() / "ocr-staging";
    if (!is_folder(staging)) return;
    const auto lock = install_lock(dir.parent_path());
    if (lock.held()) remove_quietly(staging);
}

namespace {

store::AppError no_engine_place() {
    return store::new_app_error("validation", "找不到本用户的程序数据文件夹（数据文件夹不能用来存放 OCR 引擎），无法安装 OCR 引擎");
}

// The folder the engine goes into: made (or kept) the user's own, so that
// the engine installed there counts as installed.
store::AppResult<void> make_own_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(store::from_io_error(ec));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(store::from_io_error(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return store::app_fail("validation", fmt::format("OCR 引擎的安装位置 {} 不属于当前用户，无法安装", path_text(dir)));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(dir.c_str(), st.st_mode & 0755) != 0) {
        return std::unexpected(store::from_io_error(errno));
    }
    return {};
}

// The digests of every file the installation put in the folder, written
// beside it in one step.
store::AppResult<void> write_engine_digests(const fs::path& engine_dir) {
    const auto files = files_below(engine_dir);
    if (!files) return store::app_fail("validation", "OCR 引擎文件夹中有链接或特殊文件，已放弃安装");
    std::string text;
    for (const auto& rel : *files) {
        auto digest = update::sha256_file(engine_dir / rel);
        if (!digest) return store::app_fail("io", "文件操作失败：" + digest.error());
        text += *digest + "  " + rel + "\n";
    }
    const fs::path list = digests_file(engine_dir);
    const fs::path tmp = list.string() + ".tmp";
    remove_quietly(tmp);
    if (const int e = write_whole_file(tmp, text); e != 0) return std::unexpected(store::from_io_error(e));
    ::chmod(tmp.c_str(), 0644);
    std::error_code ec;
    fs::rename(tmp, list, ec);
    if (ec) return std::unexpected(store::from_io_error(ec));
    return {};
}

}  // namespace

store::AppResult<void> install_ocr_package(const fs::path& package, const fs::path& engine_dir,
                                           std::string_view source, std::stop_token stop) {
    if (engine_dir.empty()) return std::unexpected(no_engine_place());
    if (auto r = make_own_folder(engine_dir.parent_path()); !r) return r;
    const fs::path staging = engine_dir.parent_path() / "ocr-staging";
    const auto lock = install_lock(engine_dir.parent_path());
    if (!lock.held()) return store::app_fail("validation", "另一个 OCR 引擎安装正在进行，请稍后再试");
    remove_quietly(staging);
    // Whatever way the installation ends, nothing stays behind in the staging
    // folder: a refused package may have unpacked a gigabyte there.
    struct ClearStaging {
        const fs::path& path;
        ~ClearStaging() { remove_quietly(path); }
    } clear{staging};

    if (auto r = unpack_package(package, staging, stop); !r) return r;
    const auto exe = ocr_engine_exe_in(staging);
    if (!exe) return store::app_fail("validation", "引擎包中未找到 RapidOCR-json.exe 或 kordo-ocr.exe，请确认压缩包内容完整");
    // The engine's own program must run even when the package did not say so.
    ::chmod(exe->c_str(), 0755);
    // The last moment to stop: from here the old engine gives way to the new.
    if (stop.stop_requested()) return std::unexpected(cancelled_error());
    // The old engine no longer counts as installed while it gives way.
    remove_quietly(digests_file(engine_dir));
    if (auto r = replace_engine(staging, engine_dir); !r) return r;
    if (auto r = make_own_folder(engine_dir); !r) return r;
    (void)write_whole_file(engine_dir / "manifest.json",
                           write_ocr_manifest({"1.0.0", std::string(source), core::now_rfc3339()}));
    return write_engine_digests(engine_dir);
}

store::AppResult<OcrEngineStatus> install_ocr_engine_local(store::AppState& state, std::string_view zip_path,
                                                            std::stop_token stop) {
    const std::string trimmed(core::trim(zip_path));
    if (!trimmed.empty()) {
        if (auto what = core::non_regular_file_reason(trimmed)) {
            return store::app_fail("validation", "选择的 OCR 引擎包" + *what);
        }
    }
    if (trimmed.empty() || !is_plain_file(trimmed)) {
        return store::app_fail("validation", "选择的 OCR 引擎包文件不存在");
    }
    if (auto r = install_ocr_package(trimmed, ocr_engine_dir(state.root), zip_path, stop); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return ocr_engine_status(state);
}

namespace {

void emit_install_progress(std::string_view task_id, std::string_view phase, std::uint64_t current,
                           std::string_view message) {
    emit_progress({std::string(task_id), std::string(phase), current, 3, std::string(message)});
}

// A package that is not the one beside the program runs only when it is the
// package the program vouches for: its SHA-256 stands in OCR_PACKAGE_DIGEST_NAME
// beside the program. No setting names it: whoever can write the data
// folder must not choose the code the program runs.
std::optional<std::string> expected_package_sha256() {
    const auto dir = executable_dir();
    if (!dir) return std::nullopt;
    auto text = read_whole_file(*dir / std::string(OCR_PACKAGE_DIGEST_NAME));
    if (!text) return std::nullopt;
    std::string hex = core::ascii_lower(core::trim(std::string_view(*text).substr(0, std::min<std::size_t>(text->size(), 64))));
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    return hex;
}

// True for the package made with the program, beside its executable.
bool is_builtin_package(const fs::path& p) {
    const auto dir = executable_dir();
    return dir && p.lexically_normal() == (*dir / std::string(OCR_PACKAGE_NAME)).lexically_normal();
}

}  // namespace

store::AppResult<OcrEngineStatus> install_ocr_engine(store::AppState& state, const std::optional<std::string>& url,
                                                      const std::string& task_id, std::stop_token stop) {
    std::string address;
    if (url && !core::trim(*url).empty()) {
        address = std::string(core::trim(*url));
    } else {
        address = ocr_package_url(state);
    }
    const fs::path dir = ocr_engine_dir(state.root);
    if (dir.empty()) return std::unexpected(no_engine_place());

    // The package beside the program is the program's own: installed as it
    // lies, no download, no digest. Any other, on this machine or not, is
    // checked against the digest the program holds.
    auto local = ocr_file_url_path(address);
    if (local && is_builtin_package(*local)) {
        emit_install_progress(task_id, "download", 1, "正在从本地文件安装 OCR 引擎包…");
        if (!is_plain_file(*local)) {
            return store::app_fail("network", fmt::format("下载 OCR 引擎包失败：文件不存在（地址：{}）", address));
        }
        emit_install_progress(task_id, "extract", 2, "正在解压并校验 OCR 引擎文件…");
        if (auto r = install_ocr_package(*local, dir, address, stop); !r) return std::unexpected(std::move(r.error()));
        emit_install_progress(task_id, "done", 3, "本地 OCR 引擎安装完成");
        return ocr_engine_status(state);
    }

    const auto digest = expected_package_sha256();
    if (!digest) {
        return store::app_fail("validation", fmt::format("本程序旁没有 OCR 引擎包的 SHA-256 校验值（{}），为安全起见不安装未经校验的引擎包",
                                                         OCR_PACKAGE_DIGEST_NAME));
    }
    if (auto r = make_own_folder(dir.parent_path()); !r) return std::unexpected(std::move(r.error()));
    const fs::path package = dir.parent_path() / std::string(OCR_PACKAGE_TMP_NAME);
    if (local) {
        if (!is_plain_file(*local)) {
            return store::app_fail("network", fmt::format("下载 OCR 引擎包失败：文件不存在（地址：{}）", address));
        }
        std::error_code ec;
        fs::copy_file(*local, package, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(store::from_io_error(ec));
    }
    emit_install_progress(task_id, "download", 1, "正在从 CDN 下载本地 OCR 引擎包…");
    auto got = local ? core::Result<std::uint64_t>(0) : update::download_to_file(address, package, 60000, MAX_PACKAGE_BYTES);
    if (!got) {
        remove_quietly(package);
        return store::app_fail("network", fmt::format("下载 OCR 引擎包失败：{}（地址：{}）", got.error(), address));
    }
    if (stop.stop_requested()) {
        remove_quietly(package);
        return std::unexpected(cancelled_error());
    }
    auto actual = update::sha256_file(package);
    if (!actual || *actual != *digest) {
        remove_quietly(package);
        return store::app_fail("validation", "下载的 OCR 引擎包校验失败（SHA-256 不符），已放弃安装");
    }
    emit_install_progress(task_id, "extract", 2, "正在解压并校验 OCR 引擎文件…");
    auto r = install_ocr_package(package, dir, address, stop);
    remove_quietly(package);
    if (!r) return std::unexpected(std::move(r.error()));
    emit_install_progress(task_id, "done", 3, "本地 OCR 引擎安装完成");
    return ocr_engine_status(state);
}

std::string ocr_builtin_package_url() {
    const fs::path package = executable_dir().value_or(fs::path("/")) / std::string(OCR_PACKAGE_NAME);
    std::string url = "file://";
    for (const auto& part : package) {
        if (part == "/") continue;
        url += '/';
        url += percent_encode(part.string());
    }
    return url;
}

std::optional<fs::path> ocr_file_url_path(std::string_view url) {
    if (url.size() < 7 || core::ascii_lower(url.substr(0, 7)) != "file://") return std::nullopt;
    std::string_view rest = url.substr(7);
    if (core::ascii_lower(rest.substr(0, std::min<std::size_t>(rest.size(), 10))) == "localhost/") rest.remove_prefix(9);
    if (!rest.starts_with('/')) return fs::path();  // another host's file: never there
    const std::string path = core::percent_decode(rest);
    if (path.find('\0') != std::string::npos) return fs::path();
    return fs::path(path);
}

}  // namespace kordo::app
