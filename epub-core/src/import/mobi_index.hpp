#pragma once
// The contents of a MOBI or KF8 book as its NCX index lists them: where each
// entry begins in the book's text, how deep it stands and its label. KF8
// books place entries by fragment; their fragment and skeleton indexes say
// where each fragment lies in the stored text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::core {

// Big-endian numbers of a record; the caller checks the bounds.
std::uint32_t mobi_be16(std::string_view b, std::size_t off);
std::uint32_t mobi_be32(std::string_view b, std::size_t off);

// Record i of the book, or none when the record table does not hold it.
using MobiRecordAt = std::function<std::optional<std::string_view>(std::size_t)>;

struct MobiContentsEntry {
    std::uint64_t at = 0;  // a byte of the stored (decompressed) text
    int depth = 1;         // 1 at the top
    std::string label;
};

// The entries in the index's order, or none when the book has no readable
// NCX index. `ncx`, `fragments` and `skeletons` are the first records of
// the indexes as record 0 gives them (the last two for KF8 only).
std::vector<MobiContentsEntry> read_mobi_contents(const MobiRecordAt& record, std::size_t record_count,
                                                  std::optional<std::uint32_t> ncx,
                                                  std::optional<std::uint32_t> fragments,
                                                  std::optional<std::uint32_t> skeletons);

// Where each KF8 fragment begins in the stored text, by its number (the
// `fid` of a kindle:pos link); none when the indexes are missing or broken.
std::vector<std::uint64_t> read_mobi_fragment_starts(const MobiRecordAt& record, std::size_t record_count,
                                                     std::optional<std::uint32_t> fragments,
                                                     std::optional<std::uint32_t> skeletons);

}  // namespace kordo::core
