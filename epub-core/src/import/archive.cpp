/*
 * Opens a ZIP through libzip, from memory or from disk, lists its entries once and then streams
 * single entries out under size limits. Both ways of opening end in `adopt`, which takes the
 * handle and fills the entry list and two lookup maps; `find` turns a name into an index and
 * `read_to` inflates that entry piece by piece, with `read` only collecting the pieces. Reads
 * share the running byte total and the first limit error, so earlier reads count against later
 * ones. The free functions at the end bring names and references into the form that the path map
 * is keyed by.
 */
#include "epub-core/src/import/archive.hpp"

#include <zip.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <utility>

namespace kordo::core {

namespace {

constexpr std::uint64_t MIB = 1ull << 20;

// `detail` is used only for codes without a text of their own and may be null. Lack of memory
// leaves as an exception and not as a text, so callers must be ready for std::bad_alloc.
std::string zip_error_text(int code, const char* detail) {
    switch (code) {
        case ZIP_ER_NOZIP: return "不是 ZIP 压缩包";
        case ZIP_ER_INCONS: return "压缩包结构不一致，文件可能已损坏";
        case ZIP_ER_EOF:
        case ZIP_ER_READ:
        case ZIP_ER_SEEK: return "文件不完整，可能被截断";
        case ZIP_ER_CRC: return "数据校验失败，文件已损坏";
        case ZIP_ER_ZLIB: return "压缩数据已损坏";
        case ZIP_ER_COMPNOTSUPP: return "使用了不支持的压缩方式";
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD: return "文件已加密，无法读取";
        case ZIP_ER_MEMORY: throw std::bad_alloc();  // no fault of the file: the work fails for want of memory
        default: return fmt::format("无法读取压缩包（{}）", detail ? detail : "未知错误");
    }
}

std::string zip_error_text(zip_error_t* err) {
    // zlib out of memory while inflating is no more the file's fault.
    if (zip_error_code_zip(err) == ZIP_ER_ZLIB && zip_error_code_system(err) == Z_MEM_ERROR) throw std::bad_alloc();
    return zip_error_text(zip_error_code_zip(err), zip_error_strerror(err));
}

// The reason an archive does not open; `err` is released either way.
std::string open_error_text(zip_error_t& err) {
    // The text has to be built before zip_error_fini, because the string from zip_error_strerror
    // belongs to `err`. The exception is held back as a flag for the same reason: `err` is
    // released first, then it is thrown anew.
    std::string text;
    bool no_memory = false;
    try {
        text = zip_error_text(&err);
    } catch (const std::bad_alloc&) {
        no_memory = true;
    }
    zip_error_fini(&err);
    if (no_memory) throw std::bad_alloc();
    return text;
}

// Rounds up, so a size just over a limit never prints as the limit itself: 1 byte gives "1 MiB"
// and 1048577 bytes give "2 MiB".
std::string mib(std::uint64_t bytes) { return fmt::format("{} MiB", (bytes + MIB - 1) / MIB); }

// The path's segments onto `kept`: empty and "." segments dropped, ".."
// removing the segment before it. A ".." at the root is dropped, or with
// `refuse_past_root` stops the walk and answers false.
bool push_segments(std::string_view path, std::vector<std::string_view>& kept, bool refuse_past_root = false) {
    // "a/./b/../c" leaves "a" and "c". The kept segments are views into `path`, so the text behind
    // it must live until they are joined; callers hold it in a named string for that.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view seg = path.substr(start, end - start);
        if (seg == "..") {
            if (!kept.empty()) {
                kept.pop_back();
            } else if (refuse_past_root) {
                return false;
            }
        } else if (!seg.empty() && seg != ".") {
            kept.push_back(seg);
        }
        // After the last segment `end` is the size of the path, so `start` passes it and the loop
        // ends. A path ending in "/" gets one more round with an empty segment, which is dropped.
        start = end + 1;
    }
    return true;
}

std::string join_segments(const std::vector<std::string_view>& kept) {
    std::string out;
    for (std::string_view seg : kept) {
        if (!out.empty()) out.push_back('/');
        out += seg;
    }
    return out;
}

std::string slashes(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// -1 for anything that is no hex digit; percent_decode relies on the sign to leave such an escape
// alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Discards and does not close, since the archive is only read and there is nothing to write back.
void Archive::Closer::operator()(::zip* z) const {
    if (z) zip_discard(z);
}

// The maps hold indexes into `entries_` and no pointers, so they stay right when an archive moves.
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Result<Archive> Archive::open(std::string_view bytes, ArchiveLimits limits) {
    // libzip takes no bytes for a new, empty archive.
    if (bytes.empty()) return fail(zip_error_text(ZIP_ER_NOZIP, nullptr));
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer: the bytes stay the caller's.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) return fail(open_error_text(err));
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!z) {
        // A failed open leaves the source with the caller, so it is freed here; after a successful
        // one the archive owns it and frees it when discarded.
        zip_source_free(src);
        // libzip answers a directory whose sizes are marked as ZIP64 without
        // the field that holds them (a "4 GB" entry) with "no such file".
        if (zip_error_code_zip(&err) == ZIP_ER_NOENT) zip_error_set(&err, ZIP_ER_INCONS, 0);
        return fail(open_error_text(err));
    }
    zip_error_fini(&err);
    return adopt(z, limits);
}

Result<Archive> Archive::open_file(const std::filesystem::path& path, ArchiveLimits limits) {
    std::error_code ec;
    // libzip takes an empty file for a new, empty archive.
    if (std::filesystem::file_size(path, ec) == 0 && !ec) return fail(zip_error_text(ZIP_ER_NOZIP, nullptr));
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!z) {
        // Without `ec` the file was there a moment ago, so "no such file" must be about its
        // structure. With `ec` set the code stays as it is.
        if (code == ZIP_ER_NOENT && !ec) code = ZIP_ER_INCONS;  // as in open
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        return fail(open_error_text(err));
    }
    return adopt(z, limits);
}

Result<Archive> Archive::adopt(zip_t* z, ArchiveLimits limits) {
    Archive a;
    // The handle is owned from here on, so the early returns below release it as well.
    a.zip_.reset(z);
    a.limits_ = limits;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    if (n < 0) return fail("无法读取压缩包目录");
    if (static_cast<std::uint64_t>(n) > limits.max_entries) {
        return fail(fmt::format("压缩包里有 {} 个文件，超过 {} 个的上限", n, limits.max_entries));
    }
    a.entries_.reserve(static_cast<std::size_t>(n));
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        ArchiveEntry e;
        // An entry that libzip cannot describe keeps an empty name and so counts as a folder. It
        // is still added to the list: read_to passes positions in `entries_` to libzip as they
        // are, so leaving one out would shift all that follow.
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_NAME)) {
            e.name = st.name;
            if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
            if (st.valid & ZIP_STAT_COMP_SIZE) e.compressed = st.comp_size;
        }
        e.is_dir = e.name.empty() || e.name.ends_with('/') || e.name.ends_with('\\');
        e.path = normalize_archive_path(e.name);
        const std::size_t idx = a.entries_.size();
        if (!e.is_dir) {
            // try_emplace keeps the first of several entries with the same name or path. Folders
            // go into neither map, which is why `find` never answers one.
            a.by_name_.try_emplace(e.name, idx);
            a.by_path_.try_emplace(e.path, idx);
        }
        a.entries_.push_back(std::move(e));
    }
    return a;
}

std::optional<std::size_t> Archive::find(std::string_view name) const {
    if (auto it = by_name_.find(std::string(name)); it != by_name_.end()) return it->second;
    if (auto it = by_path_.find(normalize_archive_path(name)); it != by_path_.end()) return it->second;
    return std::nullopt;
}

Result<std::string> Archive::read(std::size_t index) {
    std::string out;
    // The declared size is reserved only within the limit; otherwise a false entry in the
    // directory could ask for a huge allocation before read_to refuses it.
    if (index < entries_.size() && entries_[index].size <= limits_.max_entry_bytes) {
        out.reserve(static_cast<std::size_t>(entries_[index].size));
    }
    auto r = read_to(index, [&](std::string_view chunk) {
        out.append(chunk);
        return true;
    });
    if (!r) return fail(std::move(r.error()));
    return out;
}

Result<void> Archive::read_to(std::size_t index, const std::function<bool(std::string_view)>& sink) {
    if (index >= entries_.size()) return fail("压缩包里没有这个文件");
    const ArchiveEntry& e = entries_[index];
    if (e.size > limits_.max_entry_bytes) {
        return over_limit(e, fmt::format("解压后有 {}，超过单个文件 {} 的上限", mib(e.size), mib(limits_.max_entry_bytes)));
    }
    // The test for 0 comes first to avoid dividing by it. The division drops the remainder: at a
    // limit of 300, 3,000,000 bytes from 10,000 pass with 300 and 3,010,000 are refused with 301.
    if (e.size > limits_.ratio_floor && (e.compressed == 0 || e.size / e.compressed > limits_.max_ratio)) {
        return over_limit(e, fmt::format("压缩比超过 {}:1，疑似压缩炸弹", limits_.max_ratio));
    }
    // `total_read_` grows with the bytes handed out, so reading an entry twice counts it twice,
    // and a read that was stopped half way counts as far as it came.
    if (total_read_ + e.size > limits_.max_total_bytes) {
        return over_limit(e, fmt::format("压缩包解压后的总大小超过 {} 的上限", mib(limits_.max_total_bytes)));
    }

    zip_file_t* f = zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0);
    if (!f) return fail(zip_error_text(zip_get_error(zip_.get())));
    // Closes the entry on every way out below, an exception thrown by the sink included.
    struct FileCloser {
        zip_file_t* f;
        ~FileCloser() { zip_fclose(f); }
    } closer{f};

    // Never more than the directory declared: a stream that inflates past its
    // recorded size is damaged (or hostile), and the limits above were checked
    // against that size.
    constexpr std::size_t CHUNK = 64 * 1024;
    // No larger than the entry needs, and at least one byte for an empty one. An entry of 100,000
    // bytes is asked for as 65,536 and then the rest.
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, std::max<std::uint64_t>(e.size, 1))));
    std::uint64_t done = 0;
    while (done < e.size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), e.size - done));
        const zip_int64_t got = zip_fread(f, buf.data(), want);
        if (got < 0) return fail(zip_error_text(zip_file_get_error(f)));
        if (got == 0) return fail("数据不完整，文件可能被截断");
        done += static_cast<std::uint64_t>(got);
        total_read_ += static_cast<std::uint64_t>(got);
        if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(got)))) {
            return fail(std::string(ARCHIVE_SINK_STOPPED));
        }
    }
    // One more byte is asked for even after an empty entry. Besides finding data past the recorded
    // size, this takes libzip to the end of the stream, where it compares the checksum. The sink
    // has had all its pieces by then, so what it stored counts only once read_to succeeds.
    char extra = 0;
    const zip_int64_t more = zip_fread(f, &extra, 1);
    if (more < 0) return fail(zip_error_text(zip_file_get_error(f)));
    if (more > 0) return fail("数据比记录的大小更长，文件已损坏");
    return {};
}

std::unexpected<std::string> Archive::over_limit(const ArchiveEntry& e, std::string cause) {
    // Only the first cause is kept, with the entry's name; the caller gets the bare cause each
    // time.
    if (!limit_error_) limit_error_ = e.name + "：" + cause;
    return fail(std::move(cause));
}

std::optional<Result<std::string>> Archive::read(std::string_view name) {
    auto idx = find(name);
    if (!idx) return std::nullopt;
    return read(*idx);
}

std::string normalize_archive_path(std::string_view name) {
    const std::string s = slashes(name);
    std::vector<std::string_view> kept;
    push_segments(s, kept);
    return join_segments(kept);
}

std::string_view archive_parent_dir(std::string_view path) {
    const auto pos = path.rfind('/');
    if (pos == std::string_view::npos || pos == 0) return {};
    return path.substr(0, pos);
}

namespace {

// `href` below the folder `base_dir`, or from the root when it starts with a
// slash or backslash; every backslash made "/".
std::string joined_href(std::string_view base_dir, std::string_view href) {
    // An empty base counts as the root. "text" with "../img/a.png" becomes "text/../img/a.png",
    // which the callers reduce to "img/a.png".
    const bool from_root = href.starts_with('/') || href.starts_with('\\') || base_dir.empty();
    return slashes(from_root ? std::string(href) : std::string(base_dir) + "/" + std::string(href));
}

}  // namespace

std::string resolve_archive_href(std::string_view base_dir, std::string_view href) {
    const std::string joined = joined_href(base_dir, href);
    std::vector<std::string_view> kept;
    push_segments(joined, kept);
    return join_segments(kept);
}

std::optional<std::string> resolve_archive_part(std::string_view base_dir, std::string_view href) {
    const std::string joined = joined_href(base_dir, href);
    std::vector<std::string_view> kept;
    // From "word", "../media/x" gives "media/x", but "../../x" is refused where
    // resolve_archive_href would answer "x". A plain ".." leaves nothing and is refused too.
    if (!push_segments(joined, kept, true) || kept.empty()) return std::nullopt;
    return join_segments(kept);
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text, so a "%4" at the end is copied as written.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, "A". The text is gone through once and the result
                // not decoded again: "%2541" becomes "%41". An escaped "%2F" comes out as a plain
                // "/", which later path handling takes for a separator.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace kordo::core
