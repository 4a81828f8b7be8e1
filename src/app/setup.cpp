#include "src/app/setup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/replacing_file.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/files.hpp"
#include "epub-store/src/schema.hpp"
#include "epub-store/src/staging.hpp"
#include "src/app/exe_path.hpp"
#include "src/app/state.hpp"
#include "src/commands/ocr/ocr_engine.hpp"

namespace kordo::app {

namespace fs = std::filesystem;

namespace {

// The system's message for a file-system error, " (os error N)" appended.
std::string fs_error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return store::io_error_text(ec.value());
    }
    return ec.message();
}

// True when something can be read at `p` (its metadata, links followed).
bool has_metadata(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

// Nothing at `p`, not even a dangling link: a migration never writes through one.
bool nothing_at(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return ec || !fs::exists(st);
}

core::Result<void> create_dirs(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return core::fail(fs_error_text(ec));
    return {};
}

// The portable folder is usable when the two bytes "ok" can be written there,
// in a file of its own: a link someone put at the probe's name goes first and
// is never written through.
bool write_probe(const fs::path& dir) {
    const fs::path probe = dir / ".write-test";
    ::unlink(probe.c_str());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = core::write_all_fd(fd, "ok").has_value();
    const bool closed = ::close(fd) == 0;
    ::unlink(probe.c_str());
    return written && closed;
}

core::Result<store::Connection> open_library(const fs::path& db_path) {
    const std::string text = db_path.string();
    if (!core::is_valid_utf8(text) || text.find('\0') != std::string::npos) {
        return core::fail(fmt::format("invalid database path: {}", core::to_valid_utf8(text)));
    }
    if (sqlite3_threadsafe() == 0) return core::fail("SQLite was built without thread safety");
    // The library is the data folder's own file: a link at its name would have
    // the program write into another database of the user's. (SQLite opens
    // its journal files without following links itself.)
    struct stat st {};
    if (::lstat(text.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return core::fail(fmt::format("{} 是一个符号链接：程序不经链接读写数据目录以外的数据库，已拒绝；请把它换成数据库文件本身",
                                      core::to_valid_utf8(text)));
    }
    auto conn = store::Connection::open(db_path);
    if (!conn) {
        std::string msg = conn.error().message;
        if ((conn.error().code & 0xFF) == SQLITE_CANTOPEN) msg += ": " + text;
        return core::fail(std::move(msg));
    }
    return std::move(*conn);
}

}  // namespace

std::optional<fs::path> resolve_base_dir(const char* variable, const fs::path& under_home) {
    if (const char* base = std::getenv(variable); base && *base && fs::path(base).is_absolute()) {
        return fs::path(base) / APP_IDENTIFIER;
    }
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / under_home / APP_IDENTIFIER;
    return std::nullopt;
}

std::optional<fs::path> resolve_app_data_dir() { return resolve_base_dir("XDG_DATA_HOME", fs::path(".local") / "share"); }

std::optional<fs::path> data_dir_from_env() {
    const char* dir = std::getenv("KORDO_DATA_DIR");
    if (!dir || !*dir) return std::nullopt;
    const fs::path named(dir);
    if (named.is_absolute()) return named;
    // A relative folder is taken from where the program was started, as a
    // shell user means it.
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) {
        std::fprintf(stderr, "KORDO_DATA_DIR 是相对路径（%s），但无法确定当前文件夹：%s；请改用绝对路径\n", dir,
                     fs_error_text(ec).c_str());
        return std::nullopt;
    }
    return (here / named).lexically_normal();
}

SetupEnv detect_setup_env() {
    SetupEnv env;
    env.exe_dir = executable_dir();
    env.app_data_dir = resolve_app_data_dir().value_or(fs::path("."));
    env.data_dir = data_dir_from_env();
    return env;
}

fs::path default_root(const SetupEnv& env) { return env.app_data_dir / "Kordo"; }

fs::path choose_data_root(const SetupEnv& env) {
    if (env.data_dir) return *env.data_dir;
    if (!env.exe_dir) return default_root(env);
    const fs::path portable = *env.exe_dir / "data";
    if (has_metadata(portable / "library.db")) return portable;
    if (!create_dirs(portable)) return default_root(env);
    if (!write_probe(portable)) return default_root(env);
    return portable;
}

core::Result<void> copy_dir_missing(const fs::path& from, const fs::path& to) {
    if (auto r = create_dirs(to); !r) return r;
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return core::fail(fs_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return core::fail(fs_error_text(ec));
        const fs::directory_entry& entry = *it;
        const fs::path target = to / entry.path().filename();
        std::error_code type_ec;
        const fs::file_status st = entry.symlink_status(type_ec);
        if (fs::is_directory(st)) {
            if (auto r = copy_dir_missing(entry.path(), target); !r) return r;
        } else if (!fs::is_regular_file(st)) {
            // A link could bring any file of the user's into the new data
            // folder, which others may read: only the folder's own files move.
            std::fprintf(stderr, "旧数据中的 %s 不是普通文件（可能是符号链接），没有复制\n",
                         core::to_valid_utf8(entry.path().string()).c_str());
        } else if (nothing_at(target)) {
            std::error_code copy_ec;
            fs::copy_file(entry.path(), target, fs::copy_options::none, copy_ec);
            if (copy_ec) return core::fail(fs_error_text(copy_ec));
        }
    }
    if (ec) return core::fail(fs_error_text(ec));
    return {};
}

void migrate_old_data(const SetupEnv& env, const fs::path& root) {
    // A folder named outright is a library of its own (a test's, a second
    // profile): the user's library is never copied into it.
    if (env.data_dir) return;
    if (has_metadata(root / "library.db")) return;
    const fs::path def = default_root(env);
    if (root != def && has_metadata(def / "library.db")) {
        if (auto r = copy_dir_missing(def, root); !r) {
            std::fprintf(stderr, "旧 AppData 数据迁移失败（不影响新库使用）：%s\n", r.error().c_str());
        }
        return;
    }
    if (!env.app_data_dir.has_parent_path()) return;
    const fs::path legacy = env.app_data_dir.parent_path() / "com.marlopress.desktop" / "marloPress";
    if (has_metadata(legacy / "library.db") && legacy != root) {
        if (auto r = copy_dir_missing(legacy, root); !r) {
            std::fprintf(stderr, "marloPress 旧数据迁移失败（不影响新库使用）：%s\n", r.error().c_str());
        }
    }
}

core::Result<std::shared_ptr<store::AppState>> setup_app(const SetupEnv& env) {
    const fs::path root = choose_data_root(env);
    migrate_old_data(env, root);

    const fs::path db_path = root / "library.db";
    const fs::path books_dir = root / "books";
    const fs::path exports_dir = root / "exports";
    const fs::path logs_dir = root / "logs";

    if (auto r = create_dirs(root); !r) return core::fail("无法创建数据目录：" + r.error());
    // The folders the program writes in are its own: a link at one of their
    // names, put there by whoever wrote the data folder, would take books,
    // exports, logs and the sweeps that clean them up somewhere else.
    for (const fs::path* dir : {&books_dir, &exports_dir, &logs_dir}) {
        if (const int e = core::stored_folder(root, dir->filename(), true))
            return core::fail("无法创建数据目录：" + store::data_folder_words(root, dir->filename(), e));
    }

    // Temporary files of exports that a killed process left behind go now;
    // this process lists its own in the same place.
    core::sweep_stale_temp_files(logs_dir);
    core::set_temp_journal(logs_dir);
    // An engine package that a killed installation left half unpacked.
    clear_stale_ocr_staging(root);

    auto conn = open_library(db_path);
    if (!conn) return core::fail("无法打开数据库：" + conn.error());
    if (auto r = store::migrate_library(*conn); !r) return core::fail("无法初始化数据库：" + r.error().message);
    // What a killed import left behind: its hidden rows and its folder.
    store::sweep_abandoned_imports(*conn, books_dir);
    // New chapter texts a killed clean-up staged and never put in place, and
    // the hidden new chapters of a killed split.
    store::sweep_abandoned_staging(*conn, books_dir);

    auto state = std::make_shared<store::AppState>(root, db_path, books_dir, exports_dir, logs_dir, env.exe_dir,
                                                   std::move(*conn));
    set_app_state(state);
    return state;
}

core::Result<std::shared_ptr<store::AppState>> setup_app() { return setup_app(detect_setup_env()); }

}  // namespace kordo::app
