#pragma once
// Reading ZIP archives that come from outside (EPUB, DOCX, comic ZIP).
//
// Entries are found by name inside the archive only: no entry name, href or
// relationship target ever becomes a file-system path. Reading is bounded
// against archive bombs: the number of entries, each entry's uncompressed size,
// the total uncompressed bytes read through one archive, and the compression
// ratio of large entries. Every failure is a Chinese text for the user.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "epub-core/src/base/result.hpp"

struct zip;  // libzip

namespace kordo::core {

struct ArchiveLimits {
    std::uint64_t max_entries = 100'000;
    std::uint64_t max_entry_bytes = 256ull << 20;  // one entry, uncompressed
    std::uint64_t max_total_bytes = 1ull << 30;    // everything read through one archive
    // uncompressed / compressed, checked for entries larger than `ratio_floor`
    // (small files of repeated text compress well and are harmless)
    std::uint64_t max_ratio = 300;
    std::uint64_t ratio_floor = 1ull << 20;
};

// The limits of a book's archive (EPUB, DOCX, comic ZIP). Its entries are
// judged by their size: within the limits a text or a flat-colour picture of
// a few megabytes (a BMP cover at 350:1) is no bomb, however well it
// compresses, and what decodes further (a picture's pixels) is bounded where
// it is decoded. The ratio counts only for entries near the size limit.
inline constexpr ArchiveLimits BOOK_ARCHIVE_LIMITS = [] {
    ArchiveLimits limits;
    limits.ratio_floor = 64ull << 20;
    return limits;
}();

struct ArchiveEntry {
    std::string name;             // as stored (UTF-8)
    std::string path;             // normalize_archive_path(name)
    std::uint64_t size = 0;       // uncompressed, as the directory declares it
    std::uint64_t compressed = 0;
    bool is_dir = false;
};

class Archive {
public:
    // Opens the archive over `bytes`, which must outlive it (nothing is
    // copied). Fails with a Chinese description of what is wrong (not a ZIP,
    // truncated, encrypted, too many entries).
    static Result<Archive> open(std::string_view bytes, ArchiveLimits limits = {});
    // Opens the archive file at `path`, read as entries are read and never
    // held whole in memory.
    static Result<Archive> open_file(const std::filesystem::path& path, ArchiveLimits limits = {});

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    // In directory order.
    const std::vector<ArchiveEntry>& entries() const { return entries_; }

    // The entry named exactly `name`, else the first whose normalised path
    // equals the normalised `name`; none when neither exists or it is a folder.
    std::optional<std::size_t> find(std::string_view name) const;

    // The entry's whole content. Fails, with a Chinese text naming the cause,
    // when a limit would be passed, the data is damaged, or the entry is
    // encrypted or uses a compression method that cannot be read.
    Result<std::string> read(std::size_t index);

    // The entry's content handed to `sink` in pieces of at most 64 KiB, with
    // the same limits as `read` applied before and while streaming. A sink
    // that answers false stops the read, which then fails with
    // ARCHIVE_SINK_STOPPED.
    Result<void> read_to(std::size_t index, const std::function<bool(std::string_view)>& sink);

    // find + read; none when the entry is missing, the read error otherwise.
    std::optional<Result<std::string>> read(std::string_view name);

    // Uncompressed bytes read so far (counted against max_total_bytes).
    std::uint64_t total_read() const { return total_read_; }

    // Set by the first read that a limit stopped ("<entry>：<cause>"). Readers
    // that step over unreadable entries still refuse the whole file then: a
    // bomb is no damaged picture.
    const std::optional<std::string>& limit_error() const { return limit_error_; }

private:
    struct Closer {
        void operator()(::zip* z) const;
    };
    Archive() = default;
    static Result<Archive> adopt(::zip* z, ArchiveLimits limits);

    std::unique_ptr<::zip, Closer> zip_;
    ArchiveLimits limits_;
    std::vector<ArchiveEntry> entries_;
    std::unordered_map<std::string, std::size_t> by_name_;
    std::unordered_map<std::string, std::size_t> by_path_;
    std::uint64_t total_read_ = 0;
    std::optional<std::string> limit_error_;

    std::unexpected<std::string> over_limit(const ArchiveEntry& e, std::string cause);
};

// The failure text of `Archive::read_to` when its sink stopped it.
inline constexpr std::string_view ARCHIVE_SINK_STOPPED = "写入解压文件失败";

// An in-archive name in one form: "\" becomes "/", empty and "." segments are
// dropped and ".." removes the segment before it (nothing at the root), so the
// result never leaves the archive, never starts or ends with "/". Drive letters
// stay an ordinary first segment ("C:/x" is the entry "C:/x", which is missing
// in any sane archive).
std::string normalize_archive_path(std::string_view name);

// The text before the last "/"; empty when there is none or it is the first
// character.
std::string_view archive_parent_dir(std::string_view path);

// `href` resolved against the folder `base_dir`: from the archive root when it
// starts with "/" (or "\"), else below the folder; then normalised as above.
// No percent-decoding; a fragment or query stays on the last segment.
std::string resolve_archive_href(std::string_view base_dir, std::string_view href);

// As `resolve_archive_href`, for a reference that must name a part inside
// the archive: none when a ".." would climb past the root or nothing is left.
std::optional<std::string> resolve_archive_part(std::string_view base_dir, std::string_view href);

// %XX escapes decoded (an invalid escape stays as written).
std::string percent_decode(std::string_view s);

}  // namespace kordo::core
