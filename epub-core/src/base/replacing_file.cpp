#include "epub-core/src/base/replacing_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"

namespace kordo::core {

namespace fs = std::filesystem;

namespace {

fs::path folder_of(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// The target's own name is left out: a name near the file system's limit
// (255 bytes) would leave no room for it.
fs::path temp_name_for(const fs::path& target) {
    std::string id = new_uuid_v4();
    std::erase(id, '-');
    return folder_of(target) / fmt::format(".kordo-{}.tmp", id);
}

constexpr std::string_view TEMP_MARK = ".kordo-";
constexpr std::size_t TEMP_ID_LEN = 32;

// A list names the temporary files one process has open at once: a few lines.
constexpr std::size_t MAX_TEMP_LIST_BYTES = 1024 * 1024;

// ".kordo-<32 hex digits>.tmp", as temp_name_for makes them, and the longer
// ".<name>.kordo-<32 hex digits>.tmp" of earlier versions.
bool is_our_temp_name(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    if (name.size() < TEMP_ID_LEN + TEMP_MARK.size()) return false;
    const std::string_view id = name.substr(name.size() - TEMP_ID_LEN);
    if (!std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        return false;
    }
    return name.substr(0, name.size() - TEMP_ID_LEN).ends_with(TEMP_MARK);
}

struct Journal {
    std::mutex mu;
    fs::path folder;
};

Journal& journal() {
    static Journal j;
    return j;
}

fs::path journal_file(const fs::path& folder, pid_t pid) { return folder / fmt::format("temp-{}.list", pid); }

// Lists a temporary name before it is made; a failure to list is no reason to
// stop an export. The list lives in the data folder, which others may write:
// it is reached through the folder's handle from the data folder, so neither
// a link planted at its name or at the folder's nor a FIFO there takes a line
// elsewhere or holds the export.
void note_temp_name(const fs::path& named) {
    Journal& j = journal();
    std::lock_guard lock(j.mu);
    if (j.folder.empty()) return;
    const fs::path list = journal_file(j.folder.filename(), ::getpid());
    const auto opened = open_stored_for_writing(j.folder.parent_path(), list, O_APPEND);
    if (!opened) return;
    const int fd = *opened;
    std::error_code ec;
    const std::string line = fs::absolute(named, ec).string() + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// File systems without unnamed files answer one of these.
bool no_unnamed_files(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL; }

}  // namespace

ReplacingFile::ReplacingFile(fs::path target) : target_(std::move(target)) {}

ReplacingFile::~ReplacingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_.empty()) ::unlink(named_.c_str());
}

std::expected<void, int> ReplacingFile::open() {
    fd_ = ::open(folder_of(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd_ >= 0) return {};
    if (!no_unnamed_files(errno)) return std::unexpected(errno);
    const fs::path named = temp_name_for(target_);
    note_temp_name(named);
    fd_ = ::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) return std::unexpected(errno);
    named_ = named;
    return {};
}

std::expected<void, int> ReplacingFile::write_all(std::string_view bytes) { return write_all_fd(fd_, bytes); }

std::expected<void, int> ReplacingFile::sync() {
    if (::fsync(fd_) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> ReplacingFile::put_in_place() {
    if (named_.empty()) {
        // An unnamed file gets its temporary name only now, just before the rename.
        const fs::path named = temp_name_for(target_);
        const std::string self = fmt::format("/proc/self/fd/{}", fd_);
        note_temp_name(named);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            return std::unexpected(errno);
        }
        named_ = named;
    }
    if (::rename(named_.c_str(), target_.c_str()) != 0) return std::unexpected(errno);
    named_.clear();
    // The new name reaches the disk with the folder.
    const int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

void set_temp_journal(fs::path folder) {
    Journal& j = journal();
    std::lock_guard lock(j.mu);
    j.folder = std::move(folder);
}

void sweep_stale_temp_files(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("temp-") || !name.ends_with(".list")) continue;
        const std::string digits = name.substr(5, name.size() - 10);
        if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stoll(digits));
        // A process still running (or one we may not signal) keeps its files.
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        // Read as a file of the data folder: a link or FIFO planted at the
        // list's name is neither followed nor waited on, and no more is read
        // than a list of this process's own could hold.
        std::string text;
        if (const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                text.resize(MAX_TEMP_LIST_BYTES);
                const ssize_t n = ::read(fd, text.data(), text.size());
                text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            }
            ::close(fd);
        }
        std::istringstream list(text);
        for (std::string line; std::getline(list, line);) {
            const fs::path p(line);
            std::error_code st_ec;
            if (p.is_absolute() && is_our_temp_name(p.filename().string()) &&
                fs::is_regular_file(fs::symlink_status(p, st_ec))) {
                fs::remove(p, st_ec);
            }
        }
        std::error_code rm_ec;
        fs::remove(it->path(), rm_ec);
    }
}

std::expected<void, int> replace_file(const fs::path& target, std::string_view bytes) {
    ReplacingFile file(target);
    if (auto r = file.open(); !r) return r;
    if (auto r = file.write_all(bytes); !r) return r;
    if (auto r = file.sync(); !r) return r;
    return file.put_in_place();
}

}  // namespace kordo::core
