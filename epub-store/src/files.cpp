/*
 * Gives the store its file access in two ways. Paths inside the data folder are split by
 * below_root into the folder's root and a relative rest, and the core stored-file calls take the
 * two separately; data_folder receives them already split. A path the user picked has no such root
 * and is read directly under a size limit. Errors from the core layer, as errno values or text,
 * become AppResult errors, except on removal.
 */
#include "epub-store/src/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/local_file.hpp"

namespace kordo::store {

namespace {

// The data folder, and `file` below it.
struct BelowRoot {
    std::filesystem::path root;
    std::filesystem::path rel;
};
// Works on the names alone, without looking at the disk. With books_dir "/d/books" and file
// "/d/books/b1/a.png" it gives "/d" and "books/b1/a.png". Both paths must be absolute or both
// relative, or the second part comes out empty.
BelowRoot below_root(const std::filesystem::path& books_dir, const std::filesystem::path& file) {
    std::filesystem::path root = books_dir.parent_path();
    // A bare "books" has no parent, and an empty path names no folder to open.
    if (root.empty()) root = ".";
    // A path that does not lie below comes out led by "..": refused there.
    return {root, file.lexically_relative(root)};
}

}  // namespace

AppResult<std::vector<std::uint8_t>> read_book_bytes(const std::filesystem::path& books_dir,
                                                     const std::filesystem::path& file) {
    const auto [root, rel] = below_root(books_dir, file);
    auto bytes = core::read_stored_file(root, rel);
    if (!bytes) return std::unexpected(from_io_error(bytes.error()));
    return std::move(*bytes);
}

AppResult<std::string> read_picked_file(std::string_view path, std::uint64_t max_bytes,
                                        std::string_view missing_text) {
    const std::string p(path);
    struct stat st {};
    // c_str() would end at an embedded NUL and name a different file, so such a path never reaches
    // stat.
    if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) {
        const bool gone = p.find('\0') != std::string::npos || errno == ENOENT || errno == ENOTDIR;
        if (gone && !missing_text.empty()) return app_fail("not_found", missing_text);
        // stat was skipped here, so errno holds nothing about this path.
        if (p.find('\0') != std::string::npos) return std::unexpected(from_io_error(ENOENT));
        return std::unexpected(from_io_error(errno));
    }
    // Shifting by 20 turns bytes into whole MiB: 1 << 30 shows as 1024.
    const std::string too_big = fmt::format("文件超过 {} MiB，无法导入", max_bytes >> 20);
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) return app_fail("limit", too_big);
    // The size is checked again while reading: the file may grow meanwhile.
    auto bytes = core::read_regular_file(p, static_cast<std::size_t>(max_bytes));
    if (!bytes) {
        // The error is plain text, so its opening words alone tell "limit" from "io"; they must
        // match the wording of core::read_regular_file.
        if (bytes.error().starts_with("文件超过")) return app_fail("limit", too_big);
        return std::unexpected(from_io_error_text(bytes.error()));
    }
    return std::move(*bytes);
}

AppResult<void> write_book_bytes(const std::filesystem::path& books_dir, const std::filesystem::path& file,
                                 std::span<const std::uint8_t> bytes) {
    const auto [root, rel] = below_root(books_dir, file);
    // Never through a link or into a FIFO someone put at any name on the way.
    if (auto w = core::write_stored_file(root, rel, core::as_text(bytes)); !w)
        return std::unexpected(from_io_error(w.error()));
    return {};
}

void remove_book_file(const std::filesystem::path& books_dir, const std::filesystem::path& file) {
    const auto [root, rel] = below_root(books_dir, file);
    (void)core::remove_stored_file(root, rel);
}

std::string data_folder_words(const std::filesystem::path& root, const std::filesystem::path& rel, int errno_value) {
    if (errno_value == ELOOP) {
        // The link itself is named, whichever level it stands at.
        const auto link = core::link_below(root, rel).value_or(root / rel);
        return fmt::format("数据目录里的 {} 是一个符号链接：程序不经链接读写数据目录以外的地方，已拒绝；请把它换成普通文件夹",
                           core::to_valid_utf8(link.string()));
    }
    return io_error_text(errno_value);
}

AppResult<std::filesystem::path> data_folder(const std::filesystem::path& root, const std::filesystem::path& rel) {
    // Zero means success; any other value is an errno, which picks the wording.
    if (const int e = core::stored_folder(root, rel, true)) return app_fail("io", data_folder_words(root, rel, e));
    return root / rel;
}

}  // namespace kordo::store
