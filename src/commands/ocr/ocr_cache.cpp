/*
 * Ties an OCR run to a folder on disk and moves its records in and out. The options are folded to
 * a few fixed spellings, then hashed with the path, size and modification time into the entry's
 * name, so ocr_identity decides which entry the other functions work on. Reading is strict: a
 * record that does not parse, lacks a field or belongs to another file state is answered as
 * absent. Writing is best effort, and a page's record is put in place last, after the files it
 * names. Nothing is kept in memory between calls; the entry folder is the only shared state.
 */
#include "src/commands/ocr/ocr_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>  // renameat

#include <fmt/format.h>

#include <array>
#include <span>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-store/src/paths.hpp"
#include "src/commands/ocr/ocr_files.hpp"

namespace kordo::app {

namespace json = core::json;

// The index handed to the callback is the position in `fields`, so 0 is the language and 1 the
// layout. No `seen` list is asked for, unlike in the cache records below: either choice may be
// missing and stays empty until the normalisers put in a default.
core::Result<OcrOptions> read_ocr_options(const json::Value& v) {
    static constexpr std::array<json::Field, 2> fields = {json::Field{"language"}, json::Field{"layout"}};
    OcrOptions o;
    auto shape = json::visit_record(v, fields, "struct OcrOptions", [&](std::size_t i, const json::Value& f) {
        return json::read_into(i == 0 ? o.language : o.layout, f);
    });
    if (!shape) return core::fail(shape.error());
    return o;
}

core::Result<std::optional<OcrOptions>> arg_ocr_options(const Args& args) {
    return args.opt_record<OcrOptions>("ocrOptions", read_ocr_options);
}

std::optional<OcrOptions> clone_ocr_options(const std::optional<OcrOptions>& o) { return o; }

namespace {

// Only an absent text takes the fallback. A blank one becomes empty, matches none of the callers'
// names and so ends at their default as well.
std::string folded(const std::optional<std::string>& text, std::string_view fallback) {
    return core::ascii_lower(core::trim(text ? std::string_view(*text) : fallback));
}

}  // namespace

// Several spellings lead to one result, so "jp" and " Japanese " share a cache entry instead of
// making two. An unknown language is no error and counts as "zh-hans".
std::string normalize_ocr_language(const std::optional<OcrOptions>& o) {
    const std::string t = folded(o ? o->language : std::nullopt, "zh-hans");
    if (t == "ja" || t == "jp" || t == "japanese") return "ja";
    if (t == "en" || t == "english") return "en";
    if (t == "cht" || t == "zh-hant" || t == "traditional") return "zh-hant";
    return "zh-hans";
}

// The folded text is what is returned, so "Vertical " gives "vertical"; anything unknown gives
// "auto".
std::string normalize_ocr_layout(const std::optional<OcrOptions>& o) {
    const std::string t = folded(o ? o->layout : std::nullopt, "auto");
    if (t == "horizontal" || t == "vertical") return t;
    return "auto";
}

std::optional<SourceFingerprint> source_fingerprint(std::string_view path) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
    SourceFingerprint fp;
    fp.file_len = static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 keeps the 0 of the default, since casting negative seconds to unsigned
    // would wrap to a huge number. Otherwise 1700000000 s and 123456789 ns give 1700000000123: the
    // nanoseconds are cut, not rounded.
    if (st.st_mtim.tv_sec >= 0) {
        fp.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    }
    return fp;
}

// The same five values in the same order must give the same name, so a change to the order, the
// separator or the length orphans the entries already on disk. Only 16 of the 64 hex digits are
// kept; meta.json therefore holds the full values, and read_ocr_checkpoint_meta compares them
// again, so two sources that met in one name would not read each other's pages.
std::string ocr_cache_key(std::string_view source_path, std::uint64_t file_len, std::uint64_t modified_ms,
                          std::string_view language, std::string_view layout) {
    return core::sha256_hex(fmt::format("{}|{}|{}|{}|{}", source_path, file_len, modified_ms, language, layout))
        .substr(0, 16);
}

fs::path ocr_cache_dir(const fs::path& root) { return root / "ocr-cache"; }
fs::path ocr_tmp_dir(const fs::path& root) { return root / "ocr-tmp"; }
// The entry sits exactly two levels below the root. entry_file counts on that depth when it finds
// the root again from an entry's path.
fs::path ocr_entry_dir(const fs::path& root, std::string_view key) { return ocr_cache_dir(root) / std::string(key); }

// The fingerprint and the entry are set together or not at all, so callers test the fingerprint
// alone and then use the entry.
OcrIdentity ocr_identity(const fs::path& root, std::string_view source_path, const std::optional<OcrOptions>& o) {
    const auto options = clone_ocr_options(o);
    OcrIdentity id{normalize_ocr_language(options), normalize_ocr_layout(options), source_fingerprint(source_path),
                   std::nullopt};
    if (id.fingerprint) {
        id.entry = ocr_entry_dir(root, ocr_cache_key(source_path, id.fingerprint->file_len,
                                                     id.fingerprint->modified_ms, id.language, id.layout));
    }
    return id;
}

// The language and layout must come in normalised, as they were when the meta was written: "jp"
// would not match a stored "ja". A difference of one byte in length or one millisecond in time is
// already another file state.
bool ocr_meta_matches(std::string_view meta_path, std::uint64_t meta_len, std::uint64_t meta_ms,
                      std::string_view meta_language, std::string_view meta_layout, std::string_view source_path,
                      const SourceFingerprint& fp, std::string_view language, std::string_view layout) {
    return meta_path == source_path && meta_len == fp.file_len && meta_ms == fp.modified_ms &&
           meta_language == language && meta_layout == layout;
}

namespace {

// Records of the cache need every field: an array must be complete, an object name them all.
core::Result<void> every_field(const json::RecordShape& shape, const std::vector<bool>& seen,
                               std::span<const json::Field> fields) {
    // The array form has no names, so there a field is present when its position is below the
    // array's length; the object form goes by `seen`. The first gap in the order of `fields` is
    // the one reported.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!(shape.from_array ? i < shape.array_len : seen[i])) return core::fail(json::missing_field(fields[i].name));
    }
    return {};
}

// Every field exactly once, object or array form.
core::Result<OcrCheckpointMeta> parse_meta(const json::Value& v) {
    // The order here fixes both the positions of the array form and the case numbers of the switch
    // below, so the two must be changed together. The last field falls to `default`, which would
    // also catch an added field without a case of its own.
    static constexpr std::array<json::Field, 8> fields = {
        json::Field{"version"},  json::Field{"sourcePath"}, json::Field{"fileLen"},    json::Field{"modifiedMs"},
        json::Field{"language"}, json::Field{"layout"},     json::Field{"totalPages"}, json::Field{"renderDone"}};
    OcrCheckpointMeta m;
    std::vector<bool> seen;
    auto shape = json::visit_record(
        v, fields, "struct OcrCheckpointMeta",
        [&](std::size_t i, const json::Value& f) -> core::Result<void> {
            switch (i) {
                case 0: {
                    auto n = json::read_u32(f);
                    if (!n) return core::fail(n.error());
                    m.version = *n;
                    return {};
                }
                case 1: return json::read_into(m.source_path, f);
                case 2: return json::read_into(m.file_len, f);
                case 3: return json::read_into(m.modified_ms, f);
                case 4: return json::read_into(m.language, f);
                case 5: return json::read_into(m.layout, f);
                case 6: return json::read_into(m.total_pages, f);
                default: return json::read_into(m.render_done, f);
            }
        },
        &seen);
    if (!shape) return core::fail(shape.error());
    if (auto all = every_field(*shape, seen, fields); !all) return core::fail(all.error());
    return m;
}

// The picture's bytes are not in the page's JSON: `file` names them in the entry's images folder,
// while `name` is the name the document's image carries.
struct CachedImageRef {
    std::string name, mime, ext, file;
};

// A page's record as parsed, with its pictures still only named; read_page_checkpoint loads them
// and makes a PageCheckpoint of it.
struct PageData {
    std::string text;
    std::vector<CachedImageRef> images;
    OcrPageLayout layout;
};

// [text, left, top, right, bottom] for a box, [name, x, y] for a figure.
core::Result<OcrPageLayout> parse_layout(const json::Value& v) {
    static constexpr std::array<json::Field, 3> fields = {json::Field{"vertical"}, json::Field{"boxes"},
                                                         json::Field{"figures"}};
    OcrPageLayout out;
    // Reads as many numbers as `into` has room for, starting at `from`. It does not check the
    // item's length, so the caller must have done so.
    auto numbers = [](const json::Value& item, std::size_t from, std::span<double> into) -> core::Result<void> {
        for (std::size_t k = 0; k < into.size(); ++k) {
            auto n = json::read_f64(item.array[from + k]);
            if (!n) return core::fail(n.error());
            into[k] = *n;
        }
        return {};
    };
    std::vector<bool> seen;
    auto shape = json::visit_record(
        v, fields, "struct OcrPageLayout",
        [&](std::size_t i, const json::Value& f) -> core::Result<void> {
            if (i == 0) return json::read_into(out.vertical, f);
            if (!f.is_array()) return core::fail(json::invalid_type(f, "a sequence"));
            for (const auto& item : f.array) {
                // Index 0 has returned above, so this is 1 for boxes (a text and four numbers) or
                // 2 for figures (a name and two numbers).
                const std::size_t len = i == 1 ? 5 : 3;
                // The exact length is required before any element is touched, because the reads
                // below index the array directly.
                if (!item.is_array() || item.array.size() != len) return core::fail(json::invalid_length(item.array.size(), "a box"));
                auto text = json::read_string(item.array[0]);
                if (!text) return core::fail(text.error());
                std::array<double, 4> n{};
                // The span covers len - 1 numbers: all four for a box, the first two for a figure,
                // whose n[2] and n[3] stay 0 and are not used.
                if (auto r = numbers(item, 1, std::span<double>(n.data(), len - 1)); !r) return r;
                if (i == 1) out.boxes.push_back({std::move(*text), n[0], n[1], n[2], n[3]});
                else out.figures.push_back({std::move(*text), n[0], n[1]});
            }
            return {};
        },
        &seen);
    if (!shape) return core::fail(shape.error());
    if (auto all = every_field(*shape, seen, fields); !all) return core::fail(all.error());
    return out;
}

core::Result<CachedImageRef> parse_cached_image_ref(const json::Value& v) {
    static constexpr std::array<json::Field, 4> fields = {json::Field{"name"}, json::Field{"mime"},
                                                         json::Field{"ext"}, json::Field{"file"}};
    CachedImageRef r;
    std::vector<bool> seen;
    auto shape = json::visit_record(
        v, fields, "struct CachedImageRef",
        [&](std::size_t i, const json::Value& f) {
            return json::read_into(i == 0 ? r.name : i == 1 ? r.mime : i == 2 ? r.ext : r.file, f);
        },
        &seen);
    if (!shape) return core::fail(shape.error());
    if (auto all = every_field(*shape, seen, fields); !all) return core::fail(all.error());
    return r;
}

// One bad reference refuses the whole list, so a page is not restored with some of its pictures
// silently gone. An empty array is a valid list.
core::Result<std::vector<CachedImageRef>> parse_cached_image_refs(const json::Value& v) {
    if (!v.is_array()) return core::fail(json::invalid_type(v, "a sequence"));
    std::vector<CachedImageRef> out;
    for (const auto& item : v.array) {
        auto r = parse_cached_image_ref(item);
        if (!r) return core::fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

core::Result<PageData> parse_page(const json::Value& v) {
    static constexpr std::array<json::Field, 3> fields = {json::Field{"text"}, json::Field{"images"},
                                                         json::Field{"layout"}};
    PageData p;
    std::vector<bool> seen;
    auto shape = json::visit_record(
        v, fields, "struct PageCheckpointData",
        [&](std::size_t i, const json::Value& f) -> core::Result<void> {
            if (i == 0) return json::read_into(p.text, f);
            if (i == 2) {
                auto layout = parse_layout(f);
                if (!layout) return core::fail(layout.error());
                p.layout = std::move(*layout);
                return {};
            }
            // Only index 1, the images, gets this far.
            auto refs = parse_cached_image_refs(f);
            if (!refs) return core::fail(refs.error());
            p.images = std::move(*refs);
            return {};
        },
        &seen);
    if (!shape) return core::fail(shape.error());
    if (auto all = every_field(*shape, seen, fields); !all) return core::fail(all.error());
    return p;
}

}  // namespace

namespace {

// A file of a cache entry (<root>/ocr-cache/<key>/…), read or written through
// the handles of the data folder's own folders: a link put at the cache's
// folders since the run checked them leads nowhere, so a name the entry's
// records give reads no file of the user's, and no write lands outside.
struct EntryFile {
    // The data folder, two levels above the entry.
    fs::path root;
    // The path below `root`, starting with the cache folder's own name.
    fs::path rel;
};
// For the entry "data/ocr-cache/ab12" and the file "meta.json" this gives the root "data" and the
// path "ocr-cache/ab12/meta.json". An entry at another depth would give a wrong root.
EntryFile entry_file(const fs::path& entry, const fs::path& rel) {
    fs::path root = entry.parent_path().parent_path();
    // A relative entry such as "ocr-cache/ab12" has nothing above its two parts. "." then stands
    // for the root, and the relative path still comes out as "ocr-cache/ab12".
    if (root.empty()) root = ".";
    return {root, entry.lexically_relative(root) / rel};
}

// The reason for a failure is dropped: to the callers an unreadable file is the same as a missing
// one.
std::optional<std::string> read_entry_file(const fs::path& entry, const fs::path& rel) {
    const auto [root, below] = entry_file(entry, rel);
    auto bytes = core::read_stored_file(root, below);
    if (!bytes) return std::nullopt;
    return std::string(core::as_text(*bytes));
}

// Answers 0 on success, else the error of the write.
int write_entry_file(const fs::path& entry, const fs::path& rel, std::string_view bytes) {
    const auto [root, below] = entry_file(entry, rel);
    auto w = core::write_stored_file(root, below, bytes);
    return w ? 0 : w.error();
}

}  // namespace

std::optional<OcrCheckpointMeta> read_ocr_checkpoint_meta(const fs::path& entry, std::string_view source_path,
                                                          const SourceFingerprint& fp, std::string_view language,
                                                          std::string_view layout) {
    auto text = read_entry_file(entry, "meta.json");
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value) return std::nullopt;
    auto meta = parse_meta(*value);
    // The limit on the page count matters beyond this function: check_ocr_cache loops up to that
    // number, so a huge one in a damaged meta must not get through.
    if (!meta || meta->version != 1 || meta->total_pages > MAX_OCR_PAGES) return std::nullopt;
    if (!ocr_meta_matches(meta->source_path, meta->file_len, meta->modified_ms, meta->language, meta->layout,
                          source_path, fp, language, layout)) {
        return std::nullopt;
    }
    return std::move(*meta);
}

// parse_meta wants all eight fields, so a key dropped or renamed here makes each newly written
// entry unreadable. The texts go through json::quote, since a path may hold quotes or backslashes;
// the doubled braces are fmt's escape for single ones.
std::string write_ocr_checkpoint_meta_text(const OcrCheckpointMeta& m) {
    return fmt::format(
        "{{\n  \"version\": {},\n  \"sourcePath\": {},\n  \"fileLen\": {},\n  \"modifiedMs\": {},\n"
        "  \"language\": {},\n  \"layout\": {},\n  \"totalPages\": {},\n  \"renderDone\": {}\n}}",
        m.version, json::quote(m.source_path), m.file_len, m.modified_ms, json::quote(m.language),
        json::quote(m.layout), m.total_pages, m.render_done ? "true" : "false");
}

void write_ocr_checkpoint_meta(const fs::path& entry, std::string_view source_path, const SourceFingerprint& fp,
                               std::string_view language, std::string_view layout, std::uint64_t total_pages,
                               bool render_done) {
    // The leading 1 is the format version, the only one read_ocr_checkpoint_meta accepts.
    OcrCheckpointMeta m{1,       std::string(source_path), fp.file_len, fp.modified_ms, std::string(language),
                        std::string(layout), total_pages, render_done};
    (void)write_entry_file(entry, "meta.json", write_ocr_checkpoint_meta_text(m));
}

std::string page_result_name(std::uint64_t page_number) { return fmt::format("page_{:04}.json", page_number); }

// `index` counts from 0 and the file names from 1, so index 6 reads results/page_0007.json. The
// page comes back whole or not at all.
std::optional<PageCheckpoint> read_page_checkpoint(const fs::path& entry, std::uint64_t index) {
    auto text = read_entry_file(entry, fs::path("results") / page_result_name(index + 1));
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value) return std::nullopt;
    auto page = parse_page(*value);
    if (!page) return std::nullopt;
    PageCheckpoint out;
    out.text = std::move(page->text);
    out.layout = std::move(page->layout);
    for (auto& ref : page->images) {
        // Only names inside the entry's images folder are followed.
        if (!store::is_plain_segment(ref.file)) return std::nullopt;
        auto bytes = read_entry_file(entry, fs::path("images") / ref.file);
        if (!bytes) return std::nullopt;
        out.images.push_back({std::move(ref.name), std::move(ref.mime), std::move(ref.ext), std::move(*bytes),
                              std::nullopt});
    }
    return out;
}

void write_page_checkpoint(const fs::path& work, std::uint64_t page_number, std::string_view text,
                           const std::vector<core::ImportedImage>& images, const OcrPageLayout& layout) {
    // The folders are made, where missing, by the writes themselves.
    json::Writer w;
    w.begin_object();
    w.member("text", text);
    w.key("images").begin_array();
    for (std::size_t k = 0; k < images.size(); ++k) {
        const auto& img = images[k];
        // Page 7's second picture as png becomes "p0007_02.png". The number is the place in
        // `images`, so a skipped picture leaves a gap without renaming those after it.
        const std::string file = fmt::format("p{:04}_{:02}.{}", page_number, k + 1, img.ext);
        // A picture that was not written must not be listed, because read_page_checkpoint refuses
        // the whole page when a listed file is missing.
        if (!store::is_plain_segment(file) || write_entry_file(work, fs::path("images") / file, img.bytes) != 0) continue;
        w.begin_object();
        w.member("name", img.name);
        w.member("mime", img.mime);
        w.member("ext", img.ext);
        w.member("file", file);
        w.end_object();
    }
    w.end_array();
    w.key("layout").begin_object();
    w.member("vertical", layout.vertical);
    w.key("boxes").begin_array();
    // The order of the values is the one parse_layout reads back by position; no name in the file
    // would reveal a swap.
    for (const auto& b : layout.boxes) w.begin_array().value(b.text).value(b.left).value(b.top).value(b.right).value(b.bottom).end_array();
    w.end_array();
    w.key("figures").begin_array();
    for (const auto& f : layout.figures) w.begin_array().value(f.name).value(f.centre_x).value(f.centre_y).end_array();
    w.end_array();
    w.end_object();
    w.end_object();
    // Written whole, then renamed in the results folder's own handle.
    const std::string name = page_result_name(page_number);
    // Readers look only for the final name, so a run stopped during this write leaves a ".tmp"
    // that does not count as a finished page. When the write fails, the return skips the rename
    // and an earlier result stays in place.
    if (write_entry_file(work, fs::path("results") / (name + ".tmp"), w.str()) != 0) return;
    const auto [root, results] = entry_file(work, "results");
    // Both names are resolved against this one handle, so the rename stays within the folder that
    // was opened.
    if (const auto dir = core::open_stored_folder(root, results, false)) {
        (void)::renameat(*dir, (name + ".tmp").c_str(), *dir, name.c_str());
        ::close(*dir);
    }
}

// Counts result files by their names without opening them, which keeps the check cheap; whether a
// page really reads is found out only by read_page_checkpoint.
OcrCacheStatus check_ocr_cache(const fs::path& root, std::string_view source_path,
                               const std::optional<OcrOptions>& options) {
    const OcrIdentity id = ocr_identity(root, source_path, options);
    if (!id.fingerprint) return {};
    auto meta = read_ocr_checkpoint_meta(*id.entry, source_path, *id.fingerprint, id.language, id.layout);
    if (!meta || meta->total_pages == 0) return {};
    std::uint64_t count = 0;
    // Pages need not be finished in a row. With 10 pages and results for 1 to 7 and 9, the count
    // is 8 and the status is {true, false, 8, 10}.
    for (std::uint64_t n = 1; n <= meta->total_pages; ++n) {
        if (is_plain_file(*id.entry / "results" / page_result_name(n))) ++count;
    }
    // A valid meta without one finished page is reported as no cache, with a total of 0, since
    // there is nothing to go on from.
    if (count == 0) return {};
    return {true, count >= meta->total_pages, count, meta->total_pages};
}

void write_ocr_cache_status(json::Writer& w, const OcrCacheStatus& s) {
    w.begin_object();
    w.member("exists", s.exists);
    w.member("complete", s.complete);
    w.member("completedPages", s.completed_pages);
    w.member("totalPages", s.total_pages);
    w.end_object();
}

}  // namespace kordo::app
