#pragma once
// A file written beside its target and put in its place in one step, so that a
// failed or killed write never destroys an earlier file of that name nor leaves
// a partial one. Where the file system allows it the file has no name until it
// is put in place (O_TMPFILE): a process killed meanwhile leaves nothing behind.
// Elsewhere it is a hidden file named ".kordo-<random>.tmp" (50 bytes, so any
// legal target name has room beside it),
// listed in a journal so that the next start can sweep it away.

#include <expected>
#include <filesystem>
#include <string_view>

namespace kordo::core {

class ReplacingFile {
public:
    explicit ReplacingFile(std::filesystem::path target);
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    // Discards the file unless it was put in place.
    ~ReplacingFile();

    // Creates the file (read-write) in the target's folder, which must exist.
    // Errors are errno values.
    std::expected<void, int> open();
    int fd() const { return fd_; }
    std::expected<void, int> write_all(std::string_view bytes);
    // Flushes the content to the disk.
    std::expected<void, int> sync();
    // Gives the file the target's name, replacing what was there.
    std::expected<void, int> put_in_place();

private:
    std::filesystem::path target_;
    std::filesystem::path named_;  // the temporary name, once the file has one
    int fd_ = -1;
};

// Every temporary name a ReplacingFile gives is first listed in a journal in
// `folder` ("temp-<pid>.list"), so that a later start can remove what a killed
// process left behind. Without a journal folder nothing is listed.
void set_temp_journal(std::filesystem::path folder);

// Removes the temporary files listed by processes that are no longer running,
// then their lists. Only files named as ReplacingFile names them are removed,
// and only at the places listed.
void sweep_stale_temp_files(const std::filesystem::path& folder);

// Writes `bytes` to `target` through a ReplacingFile; answers an errno value.
std::expected<void, int> replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kordo::core
