/*
 * Reduces each file step's outcome to a plain value (none, an errno, false) or drops it; the
 * functions share no state and can be called in any order.
 */
#include "src/commands/ocr/ocr_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/unicode.hpp"

namespace kordo::app {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    auto bytes = core::read_file_bytes(path, true);
    if (!bytes) return std::nullopt;
    // Built with an explicit length, so zero bytes in a PNG survive; an empty file gives an empty
    // string, not none.
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

int write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    auto w = core::write_stored_file(path, bytes);
    return w ? 0 : w.error();
}

bool is_plain_file(const std::filesystem::path& path) {
    struct stat st {};
    // A dangling link or a failed stat answers false, the same as a folder does.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing.
    std::filesystem::remove_all(path, ec);
}

void remove_stored_quietly(const std::filesystem::path& root, const std::filesystem::path& path) {
    // A path outside `root` comes out empty or led by "..": refused there.
    (void)core::remove_stored_tree(root, path.lexically_relative(root));
}

std::string path_text(const std::filesystem::path& path) { return core::to_valid_utf8(path.native()); }

}  // namespace kordo::app
