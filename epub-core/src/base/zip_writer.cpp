#include "epub-core/src/base/zip_writer.hpp"


#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <libdeflate.h>

#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/thread_cache.hpp"

namespace kordo::core {

namespace {

constexpr std::size_t FLUSH_AT = 1 << 16;
// ZIP without its 64-bit extension: sizes, offsets and counts must fit.
constexpr std::uint64_t MAX_32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t MAX_ENTRIES = 0xFFFF;
constexpr std::uint16_t VERSION = 20;
constexpr std::uint16_t UTF8_NAME = 1 << 11;

void le16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint32_t crc_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()));
}

// The compression method of a deflated entry in the ZIP headers.
constexpr std::uint16_t METHOD_DEFLATE = 8;
// libdeflate's default level.
constexpr int DEFLATE_LEVEL = 6;

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Raw deflate (no zlib wrapper), the default level, in one call: the buffer
// is as large as the bound for the input. Each thread keeps its compressor,
// so that its tables are set up once rather than for every entry. Empty when
// no compressor can be had, which only lack of memory causes.
std::optional<std::string> deflate_raw(std::string_view bytes) {
    if (bytes.size() > MAX_32) return std::nullopt;
    struct Kept {
        std::unique_ptr<libdeflate_compressor, CompressorFree> c;
    };
    static ThreadCache<Kept> cache;
    Kept* kept = cache.get([]() -> Kept* {
        libdeflate_compressor* c = libdeflate_alloc_compressor(DEFLATE_LEVEL);
        if (c == nullptr) return nullptr;
        auto* k = new (std::nothrow) Kept{std::unique_ptr<libdeflate_compressor, CompressorFree>(c)};
        if (k == nullptr) libdeflate_free_compressor(c);
        return k;
    });
    if (kept == nullptr) return std::nullopt;
    libdeflate_compressor* compressor = kept->c.get();
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor, bytes.size());
    std::string out;
    // The bound is only written over, never read: no need to clear it first.
    out.resize_and_overwrite(bound, [&](char* buf, std::size_t n) -> std::size_t {
        return libdeflate_deflate_compress(compressor, bytes.data(), bytes.size(), buf, n);
    });
    if (out.empty() && !bytes.empty()) return std::nullopt;
    // The bound is about the input's size: a packed entry waiting for its
    // turn holds only its packed bytes.
    out.shrink_to_fit();
    return out;
}

}  // namespace

ZipEntry pack_zip_entry(std::string name, std::string_view bytes, bool deflate) {
    ZipEntry e;
    e.name = std::move(name);
    e.size = bytes.size();
    e.crc = crc_of(bytes);
    if (deflate) {
        if (auto packed = deflate_raw(bytes)) {
            e.data = std::move(*packed);
            e.deflated = true;
            return e;
        }
    }
    e.data.assign(bytes);
    return e;
}

DosStamp dos_stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const int year = std::clamp(utc.tm_year + 1900, 1980, 2107);
    return DosStamp{static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2)),
                    static_cast<std::uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday)};
}

ZipWriter::ZipWriter(int fd, DosStamp stamp) : fd_(fd), stamp_(stamp) { buffer_.reserve(FLUSH_AT * 2); }

Result<void> ZipWriter::write_out(std::string_view bytes) {
    if (auto r = write_all_fd(fd_, bytes); !r) {
        failed_ = true;
        return fail("写入文件失败：" + os_error_text(r.error()));
    }
    return {};
}

Result<void> ZipWriter::flush() {
    if (auto r = write_out(buffer_); !r) return r;
    buffer_.clear();
    return {};
}

Result<void> ZipWriter::put(std::string_view bytes) {
    offset_ += bytes.size();
    if (buffer_.size() + bytes.size() < FLUSH_AT) {
        buffer_.append(bytes);
        return {};
    }
    if (auto r = flush(); !r) return r;
    // Large pieces go straight to the file rather than through the buffer.
    return write_out(bytes);
}

// From "version needed" to the name's length: the same in both headers.
void ZipWriter::entry_fields(std::string& out, const Record& r) const {
    le16(out, VERSION);
    le16(out, ascii(r.name) ? 0 : UTF8_NAME);
    le16(out, r.deflated ? METHOD_DEFLATE : 0);
    le16(out, stamp_.time);
    le16(out, stamp_.date);
    le32(out, r.crc);
    le32(out, r.packed);
    le32(out, r.size);
    le16(out, static_cast<std::uint16_t>(r.name.size()));
}

Result<void> ZipWriter::add(const ZipEntry& e) {
    if (failed_) return fail("写入文件失败");
    if (records_.size() >= MAX_ENTRIES) return fail(fmt::format("文件过多：压缩包最多 {} 个条目", MAX_ENTRIES));
    if (e.name.empty() || e.name.size() > 0xFFFF) return fail("压缩包条目名称无效");
    if (e.size > MAX_32 || e.data.size() > MAX_32 || offset_ > MAX_32) {
        return fail("文件过大：压缩包不能超过 4 GB");
    }
    Record r{e.name, e.deflated, e.crc, static_cast<std::uint32_t>(e.data.size()),
             static_cast<std::uint32_t>(e.size), static_cast<std::uint32_t>(offset_)};
    std::string head;
    head.reserve(30 + e.name.size());
    le32(head, 0x04034b50);
    entry_fields(head, r);
    le16(head, 0);  // no extra field
    head += e.name;
    if (auto w = put(head); !w) return w;
    if (auto w = put(e.data); !w) return w;
    records_.push_back(std::move(r));
    return {};
}

Result<void> ZipWriter::finish() {
    if (failed_) return fail("写入文件失败");
    const std::uint64_t start = offset_;
    for (const auto& r : records_) {
        std::string c;
        c.reserve(46 + r.name.size());
        le32(c, 0x02014b50);
        le16(c, VERSION);  // made by: MS-DOS attributes, version 2.0
        entry_fields(c, r);
        le16(c, 0);  // extra
        le16(c, 0);  // comment
        le16(c, 0);  // disk
        le16(c, 0);  // internal attributes
        le32(c, 0);  // external attributes
        le32(c, r.offset);
        c += r.name;
        if (auto w = put(c); !w) return w;
    }
    const std::uint64_t length = offset_ - start;
    if (offset_ > MAX_32) return fail("文件过大：压缩包不能超过 4 GB");
    std::string end;
    le32(end, 0x06054b50);
    le16(end, 0);
    le16(end, 0);
    le16(end, static_cast<std::uint16_t>(records_.size()));
    le16(end, static_cast<std::uint16_t>(records_.size()));
    le32(end, static_cast<std::uint32_t>(length));
    le32(end, static_cast<std::uint32_t>(start));
    le16(end, 0);
    if (auto w = put(end); !w) return w;
    return flush();
}

}  // namespace kordo::core
