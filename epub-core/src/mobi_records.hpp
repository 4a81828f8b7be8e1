#pragma once
// The Palm database and MOBI record layer shared by the Kindle writers (KF8
// for AZW3, KF7 for MOBI): the container, record 0 with its PalmDOC, MOBI and
// EXTH parts, text records, the INDX frame of the KF8 indexes and the
// forward-encoded integers. Multi-byte numbers are big-endian. Buffers are
// byte strings; nothing here touches the file system except
// write_kindle_file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/epub.hpp"
#include "epub-core/src/epub_package.hpp"

namespace kordo::core {

struct KindleCover {
    std::vector<std::uint8_t> data;
    std::string mime;
    std::string name;  // the stored relative path, so a chapter showing the cover finds it
};

struct KindleWriteResult {
    std::string path;
    std::vector<std::string> warnings;
    std::uint64_t bytes = 0;
    std::uint64_t chapters = 0;
};

inline constexpr std::uint32_t MOBI_NONE = 0xFFFFFFFFu;
inline constexpr std::size_t TEXT_RECORD_SIZE = 4096;
inline constexpr std::size_t PALMDB_HEADER_SIZE = 78;
inline constexpr std::string_view EOF_RECORD = "\xE9\x8E\x0D\x0A";

void write_u16_be(std::string& out, std::uint16_t v);
void write_u32_be(std::string& out, std::uint32_t v);
// The low 24 bits, most significant byte first.
void write_u24_be(std::string& out, std::uint32_t v);
void pad_to_even(std::string& out);

// Seconds since 1904-01-01 UTC for a Unix time, low 32 bits; 0 before 1904.
std::uint32_t palm_time(std::int64_t unix_seconds);

// The 78-byte database header stamped with `time` (palm_time of now when absent).
void write_palmdb_header(std::string& out, std::uint16_t records, std::uint32_t next_record_list,
                         std::optional<std::uint32_t> time = std::nullopt);
void write_palmdoc_header(std::string& out, std::uint32_t text_length, std::uint16_t text_records);

// One identifier always gives the same id; a blank one a random id.
std::uint32_t mobi_unique_id(std::string_view identifier);
// 4 for Chinese, 17 for Japanese, 9 otherwise.
std::uint32_t mobi_locale_code(std::string_view language);

struct ExthCover {
    bool present = false;
    std::uint32_t record = 0;  // record number of the cover image
    std::uint32_t offset = 0;  // file offset of that record
};
// Its length does not depend on the cover's numbers, so a block built with
// zeros measures the final one.
std::string build_exth(const EpubBook& book, std::string_view title, std::string_view author, ExthCover cover);

// Pieces of at most 4096 bytes that never split a character, even-length
// where a boundary allows it.
std::vector<std::string> split_text_records(std::string_view text);

struct IndxHeader {
    std::uint8_t kind = 0;  // 0 the index's header record, 1 its data record
    std::uint32_t idxt_offset = 0;
    std::uint32_t encoding = 65001;
    std::uint32_t entries = 0;  // the whole index's entry count (header record only)
    std::uint32_t cncx_records = 0;
    std::uint8_t tagx_offset = 0;
    // Entries this record's IDXT lists: the data records in a header record,
    // the entries in a data record.
    std::uint32_t count = 1;
};
void write_indx_header(std::string& out, const IndxHeader& h);

// One tag of an index's TAGX table: its number, values per entry and the bit
// of the control byte that says an entry has it.
struct IndexTag {
    std::uint8_t tag = 0;
    std::uint8_t values = 1;
    std::uint8_t mask = 0;
};
struct IndexEntry {
    std::string key;
    // (tag, values) in the TAGX table's order; absent tags are left out.
    std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>> tags;
};
// The records of one index: the header record (TAGX and, per data record, its
// last key and entry count), then data records of at most 64 KiB each. The
// caller appends the index's CNCX records right after them.
std::vector<std::string> build_index(const std::vector<IndexTag>& tagx, const std::vector<IndexEntry>& entries,
                                     std::uint32_t cncx_records);

// The strings an index refers to by offset (labels, selectors), packed into
// records below 64 KiB; an offset's high half names the record.
class CncxStrings {
public:
    std::uint32_t add(std::string_view text);
    const std::vector<std::string>& records();

private:
    std::vector<std::string> records_;
    std::string current_;
    bool finished_ = false;
};

// 7-bit groups, most significant first, the last byte marked with 0x80.
void write_forward_vwi(std::string& out, std::uint32_t v);

// The title as the full-name field holds it: in the book's encoding, UTF-8
// (the header says 65001), as every other text of the book.
std::string full_name_bytes(std::string_view title);

// The MOBI header: 232 bytes for KF7, 248 for KF8 (whose four extra fields
// name the FDST, fragment and skeleton records).
struct MobiHeader {
    bool kf8 = false;
    std::uint32_t unique_id = 0;
    std::uint32_t full_name_offset = 0;
    std::uint32_t full_name_length = 0;
    std::uint32_t locale = 9;
    std::uint32_t first_image = MOBI_NONE;
    std::uint32_t text_records = 1;
    std::uint32_t ncx_index = MOBI_NONE;
    // KF8 only: the record numbers of the FDST record and of the header
    // records of the fragment and skeleton indexes.
    std::uint32_t fdst = MOBI_NONE;
    std::uint32_t fragment_index = MOBI_NONE;
    std::uint32_t skeleton_index = MOBI_NONE;
};
void write_mobi_header(std::string& out, const MobiHeader& h);

// Record 0: PalmDOC header, MOBI header, EXTH block and full name. The header's
// id, locale and full-name fields come from the book and the other arguments.
std::string build_record0(const EpubBook& book, MobiHeader h, std::uint32_t text_length, std::string_view exth,
                          std::string_view full_name);

// The file image: header, record list, records and a pad byte to even length.
// Fails when the records do not fit the format's 16-bit count or 32-bit
// offsets, which readers would misread.
Result<std::string> assemble_palmdb(const std::vector<std::string>& records,
                                    std::optional<std::uint32_t> time = std::nullopt);

// Offset in the file of record `index` of an image made from records of these lengths.
std::uint64_t record_file_offset(const std::vector<std::size_t>& lengths, std::size_t index);

// Whether Kindle readers show pictures of this format (as sniff_image names it):
// JPEG, PNG and GIF.
bool kindle_carries(std::string_view ext);

// The book's pictures as Kindle resource records, numbered from 1 in record
// order: the cover first, then each picture a chapter shows, in order of
// first use. Readers show JPEG, PNG and GIF only: a WebP, AVIF or BMP picture
// (the cover too) is converted to JPEG, or PNG when it has transparency; a
// picture in another format, or one the book does not hold, is left out with
// a warning (a cover is kept).
class KindleResources {
public:
    KindleResources(const std::optional<KindleCover>& cover, const std::vector<EpubImage>& pictures,
                    std::vector<std::string>& warnings);

    struct Resource {
        std::uint32_t number = 0;
        std::string_view mime;
    };
    // The resource a chapter's `src` (as sanitised markup holds it) names.
    std::optional<Resource> find(std::string_view src, std::vector<std::string>& warnings);
    bool has_cover() const { return has_cover_; }
    // How many times a chapter named a picture the book does not hold.
    std::size_t missing() const { return missing_; }
    // Each resource's bytes, padded to even length.
    std::vector<std::string> take_records() { return std::move(records_); }
    // "N 张 WebP、AVIF 图片已转换为 JPEG 或 PNG（…）" once any picture was converted.
    std::optional<std::string> conversion_warning() const;

private:
    // The converted picture and its type; none, with a warning, when it does not convert.
    std::optional<std::pair<std::string, std::string_view>> convert(const std::vector<std::uint8_t>& data,
                                                                    std::string_view name,
                                                                    std::vector<std::string>& warnings);

    const std::vector<EpubImage>& pictures_;
    std::optional<std::string> cover_name_;
    bool has_cover_ = false;
    std::vector<std::string> records_;
    std::vector<std::string> mimes_;
    std::vector<std::optional<std::uint32_t>> numbers_;  // per picture, once written
    std::vector<bool> warned_;
    std::size_t missing_ = 0;
    std::size_t converted_ = 0;
    std::set<std::string_view> converted_formats_;
};

// Replaces every <img> tag of a sanitised body with what `with` makes of it
// and its resource; a tag naming no usable picture is dropped.
std::string replace_pictures(std::string_view body, KindleResources& resources, std::vector<std::string>& warnings,
                             const std::function<std::string(std::string_view tag, std::size_t src_at,
                                                             std::size_t src_len, KindleResources::Resource)>& with);

// The contents tree of the chapters: each one's parent (an earlier chapter
// its parent id names) and depth (0 at the top).
struct TocNode {
    std::optional<std::size_t> parent;
    std::uint32_t depth = 0;
};
std::vector<TocNode> kindle_toc_tree(const std::vector<EpubChapter>& chapters);

// Title, author and the warnings both writers give, in this order.
struct KindleSettled {
    std::string title;
    std::string author;
    std::vector<std::string> warnings;
};
KindleSettled settle_kindle_book(const EpubBook& book, std::size_t chapters, const std::optional<KindleCover>& cover,
                                 std::string_view format_name);

// A built file and the warnings its writer gave.
struct KindleImage {
    std::string image;
    std::vector<std::string> warnings;
};

// Writes the built image beside the target and renames it into place, so a
// failed write leaves neither a partial file nor a damaged earlier one. Every
// failure text starts with `failure_prefix`.
Result<KindleWriteResult> write_kindle_file(Result<KindleImage> built, std::size_t chapters,
                                            const std::filesystem::path& target, std::string_view failure_prefix);

}  // namespace kordo::core
