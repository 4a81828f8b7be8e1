#pragma once
// A small ZIP writer for the containers we produce (EPUB, DOCX). Entries are
// packed (CRC and deflate) apart from the writer, so that many can be packed
// at once on the thread pool, and then written to the file one after another
// in the order the caller adds them. Local headers carry the final sizes, so
// the file is written straight through, never sought back, and no entry has
// an extra field (EPUB readers want the first entry's data at byte 38 + name).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"

namespace kordo::core {

// One entry as it will stand in the archive.
struct ZipEntry {
    std::string name;
    bool deflated = false;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;  // bytes before packing
    std::string data;        // bytes as stored: deflated or the original
};

// Packs `bytes` for the archive, deflated (zlib's default level) or stored.
// Safe to call from many threads at once; the same input always packs to the
// same bytes. Should zlib fail for want of memory, the bytes are stored.
ZipEntry pack_zip_entry(std::string name, std::string_view bytes, bool deflate);

// The MS-DOS time and date of a moment, as ZIP headers carry them (UTC,
// years clamped to 1980–2107).
struct DosStamp {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};
DosStamp dos_stamp_now();

// Writes an archive to an open file descriptor, from its current position.
// Errors are worded texts; after one the writer refuses further entries.
class ZipWriter {
public:
    ZipWriter(int fd, DosStamp stamp);

    Result<void> add(const ZipEntry& entry);
    // Writes the central directory; the archive is complete once it answers.
    Result<void> finish();

private:
    struct Record {
        std::string name;
        bool deflated;
        std::uint32_t crc;
        std::uint32_t packed;
        std::uint32_t size;
        std::uint32_t offset;
    };

    void entry_fields(std::string& out, const Record& r) const;
    Result<void> put(std::string_view bytes);
    Result<void> write_out(std::string_view bytes);
    Result<void> flush();

    int fd_;
    DosStamp stamp_;
    std::uint64_t offset_ = 0;
    std::vector<Record> records_;
    std::string buffer_;
    bool failed_ = false;
};

}  // namespace kordo::core
