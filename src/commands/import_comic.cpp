#include "src/commands/import_comic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/quiet_cleanup.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/comic_reader.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/import/local_file.hpp"
#include "epub-core/src/import/pdf_images.hpp"
#include "epub-core/src/import/reader.hpp"
#include "epub-store/src/files.hpp"
#include "src/app/command.hpp"
#include "src/commands/import_doc.hpp"
#include "src/commands/import_txt.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

constexpr std::size_t FOLDER_NAME_LENGTH = 32;
// A folder of page files this old belongs to no call still waiting for its commit.
constexpr auto STALE_PAGES = std::chrono::hours(24);

std::string too_much() {
    return fmt::format("所选文件合计超过 {} MiB，请分批导入", MAX_COMIC_SOURCE_BYTES >> 20);
}

// One picked file within what is left of the selection's size bound.
store::AppResult<std::string> read_source(const std::string& path, std::uint64_t& budget) {
    auto bytes = store::read_picked_file(path, budget, "");
    if (bytes) {
        budget -= bytes->size();
    } else if (bytes.error().code == "limit") {
        return store::app_fail("import", too_much());
    }
    return bytes;
}

// What the picked regular files hold together, as far as can be seen before reading.
std::uint64_t known_size(const std::vector<std::string>& paths) {
    std::uint64_t total = 0;
    for (const auto& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

// Sizes are checked before anything is read, so a huge pick fails at once.
store::AppResult<void> check_total_size(const std::vector<std::string>& paths) {
    if (known_size(paths) > MAX_COMIC_SOURCE_BYTES) return store::app_fail("import", too_much());
    return {};
}

bool is_folder_name(std::string_view s) {
    return s.size() == FOLDER_NAME_LENGTH &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "0001.png": four or more digits, a dot, and 1 to 5 lower-case letters or digits.
bool is_page_file_name(std::string_view s) {
    const auto dot = s.find('.');
    if (dot == std::string_view::npos || dot < 4 || s.size() - dot - 1 < 1 || s.size() - dot - 1 > 5) return false;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(dot), digit) &&
           std::all_of(s.begin() + static_cast<std::ptrdiff_t>(dot) + 1, s.end(),
                       [&](char c) { return digit(c) || (c >= 'a' && c <= 'z'); });
}

// Folders of calls whose pages were never committed (the window closed in between).
// Each is removed as the data folder's own, reached without a link at the
// moment it goes.
void sweep_stale_pages(const fs::path& data_root, const fs::path& base) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (!is_folder_name(it->path().filename().native()) || !it->is_directory(e)) continue;
        const auto written = it->last_write_time(e);
        if (!e && now - written > STALE_PAGES)
            (void)core::remove_stored_tree(data_root, fs::path(COMIC_SOURCES_DIR) / it->path().filename());
    }
}

std::string answer_too_large() {
    return fmt::format("所选图片的数据合计超过 {} MiB，无法直接随回答返回；请改用页面文件读取（参数 pageFiles 为 true）",
                       MAX_COMIC_DATA_URL_BYTES >> 20);
}

// Where the pictures of the chosen files go, one at a time, as they are taken out.
class SourceSink {
public:
    virtual ~SourceSink() = default;
    // `mime` and `ext` are what the reader, or the file's name, says of it.
    // True when the picture is kept, false when it is left out in words.
    virtual store::AppResult<bool> take(std::string_view name, std::string_view mime, std::string_view ext,
                                        std::string_view bytes) = 0;
};

// One call's page files: a fresh folder of its own, gone again unless the
// call succeeds.
class PageFolder : public SourceSink {
public:
    static store::AppResult<PageFolder> create(const fs::path& data_root, ComicSources& out) {
        // Made and swept only as the data folder's own folder, never through a link.
        auto made = store::data_folder(data_root, COMIC_SOURCES_DIR);
        if (!made) return std::unexpected(std::move(made.error()));
        const fs::path base = std::move(*made);
        sweep_stale_pages(data_root, base);
        std::array<std::uint8_t, FOLDER_NAME_LENGTH / 2> raw{};
        core::random_bytes(raw);
        std::string name;
        for (std::uint8_t b : raw) name += fmt::format("{:02x}", b);
        PageFolder folder(data_root, base / name, name, out);
        if (::mkdir(folder.path_.c_str(), 0700) != 0) {
            folder.keep();
            return store::app_fail("io", "文件操作失败：" + store::io_error_text(errno));
        }
        return folder;
    }
    PageFolder(PageFolder&& o) noexcept
        : root_(std::move(o.root_)), path_(std::move(o.path_)), name_(std::move(o.name_)), out_(o.out_), kept_(o.kept_),
          total_(o.total_) {
        o.kept_ = true;
    }
    PageFolder& operator=(PageFolder&&) = delete;
    ~PageFolder() override {
        if (kept_) return;
        core::clean_up_quietly([&] { (void)core::remove_stored_tree(root_, fs::path(COMIC_SOURCES_DIR) / name_); });
    }
    void keep() { kept_ = true; }

    // Checks the picture and writes it as the next page, typed by what it
    // holds; a picture that is no page a book may show is left out with a warning.
    store::AppResult<bool> take(std::string_view name, std::string_view, std::string_view,
                                std::string_view bytes) override {
        const auto kind = core::comic_page_kind(bytes);
        if (!kind) {
            out_.warnings.push_back(core::comic_page_skipped(name, kind.error()));
            return false;
        }
        if (bytes.size() > MAX_COMIC_SOURCE_BYTES - total_) return store::app_fail("import", too_much());
        const std::string file = fmt::format("{:04}.{}", out_.pages.size() + 1, kind->ext);
        const fs::path path = path_ / file;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return store::app_fail("io", "文件操作失败：" + store::io_error_text(errno));
        std::string_view left = bytes;
        while (!left.empty()) {
            const ssize_t n = ::write(fd, left.data(), left.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int err = n < 0 ? errno : ENOSPC;
                ::close(fd);
                return store::app_fail("io", "文件操作失败：" + store::io_error_text(err));
            }
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::close(fd) != 0) return store::app_fail("io", "文件操作失败：" + store::io_error_text(errno));
        total_ += bytes.size();
        out_.pages.push_back({std::string(name), std::string(kind->mime), std::string(kind->ext), name_ + "/" + file,
                              bytes.size()});
        return true;
    }

private:
    PageFolder(fs::path root, fs::path path, std::string name, ComicSources& out)
        : root_(std::move(root)), path_(std::move(path)), name_(std::move(name)), out_(out) {}
    fs::path root_;
    fs::path path_;
    std::string name_;
    ComicSources& out_;
    bool kept_ = false;
    std::uint64_t total_ = 0;
};

// The pictures as data URLs, written into the answer as they come: the
// answer is the only copy held, and it is bounded.
class DataUrls : public SourceSink {
public:
    DataUrls() { w_.begin_array(); }

    store::AppResult<bool> take(std::string_view name, std::string_view mime, std::string_view ext,
                                std::string_view bytes) override {
        const std::uint64_t encoded = (std::uint64_t{bytes.size()} + 2) / 3 * 4;
        if (encoded + name.size() + 2 * mime.size() + ext.size() + 64 > MAX_COMIC_DATA_URL_BYTES - w_.str().size()) {
            return store::app_fail("import", answer_too_large());
        }
        w_.begin_object();
        w_.member("name", name);
        w_.member("mime", mime);
        w_.member("ext", ext);
        w_.member("dataUrl", fmt::format("data:{};base64,{}", mime, core::base64_encode(bytes)));
        w_.end_object();
        return true;
    }

    std::string take_answer() {
        w_.end_array();
        return w_.take();
    }

private:
    json::Writer w_;
};

// A picture picked on its own among several: named by its file and, until
// it is checked, typed by its name's extension.
struct LoosePicture {
    std::string name;
    std::string ext;
    std::string_view mime;
};

LoosePicture loose_picture(const std::string& path) {
    LoosePicture out{path_file_name(path).value_or("image.jpg"), "jpg", "image/jpeg"};
    const auto dot = out.name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        out.ext = core::ascii_lower(std::string_view(out.name).substr(dot + 1));
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> mimes = {{
        {"webp", "image/webp"}, {"png", "image/png"}, {"gif", "image/gif"}, {"bmp", "image/bmp"},
    }};
    for (const auto& [e, m] : mimes) {
        if (e == out.ext) out.mime = m;
    }
    return out;
}

// What one extraction hands its pictures to, and how it shows its pages
// ("第 N/M 页") and stops when asked.
struct Extraction {
    SourceSink& sink;
    std::vector<std::string>& warnings;
    const TaskScope& task;

    void count_pages(std::optional<StepProgress>& pages, std::uint64_t total) const {
        pages.emplace(task.id(), "extract", total, "第", 0, 0, " 页");
        pages->report(0);
    }
    store::AppResult<void> go_on() const {
        if (task.cancelled()) return std::unexpected(cancelled_error());
        return {};
    }
};

store::AppResult<void> single_source(const std::string& path, const Extraction& x) {
    std::uint64_t budget = MAX_COMIC_SOURCE_BYTES;
    auto bytes = read_source(path, budget);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto r = x.go_on(); !r) return r;
    if (core::ascii_lower(path).ends_with(".pdf")) {
        // One picture at a time: each is checked and written before the next is taken out.
        std::optional<AppError> failed;
        std::optional<StepProgress> pages;
        auto kept = core::for_each_pdf_image(
            *bytes,
            [&](core::PdfImage& img) -> core::Result<bool> {
                auto added = x.sink.take(img.name, img.mime, img.ext, img.bytes);
                if (added) return *added;
                failed = std::move(added.error());
                return core::fail(failed->message);
            },
            x.warnings,
            [&](std::size_t done, std::size_t total) {
                if (!pages) x.count_pages(pages, total);
                pages->report(done);
                if (done == 1) {
                    // The window journeys look at the bar, and press 取消, with a page done.
                    pages->flush();
                    automation_hold("extract_comic_sources.page");
                }
                return !x.task.cancelled();
            },
            // And inside a long picture, between its rows.
            [&] { return x.task.cancelled(); });
        if (failed) return std::unexpected(std::move(*failed));
        if (x.task.cancelled()) return std::unexpected(cancelled_error());
        if (!kept) return store::app_fail("import", kept.error());
        return {};
    }
    const std::string name = path_file_name(path).value_or("comic");
    auto doc = core::import_file(name, *bytes);
    if (!doc) return store::app_fail("import", doc.error());
    // The pages the reader stepped over (no usable picture, an entry that
    // would not read) are said, not lost without a word.
    for (std::string& w : doc->warnings) x.warnings.push_back(std::move(w));
    bytes->clear();
    bytes->shrink_to_fit();
    std::optional<StepProgress> pages;
    x.count_pages(pages, doc->images.size());
    for (core::ImportedImage& img : doc->images) {
        if (auto r = x.go_on(); !r) return r;
        std::string read;
        if (img.bytes.empty() && img.origin) {
            auto r = core::read_local_image(img);
            if (!r) {
                x.warnings.push_back(core::image_skipped(img.name, r.error()));
                pages->advance();
                continue;
            }
            read = std::move(*r);
        }
        auto added = x.sink.take(img.name, img.mime, img.ext, read.empty() ? std::string_view(img.bytes) : std::string_view(read));
        if (!added) return std::unexpected(std::move(added.error()));
        // Given up as soon as it is taken.
        std::string().swap(img.bytes);
        pages->advance();
    }
    return {};
}

store::AppResult<void> extract(const std::vector<std::string>& source_paths, const Extraction& x) {
    if (source_paths.size() == 1) return single_source(source_paths.front(), x);
    std::vector<std::string> paths = source_paths;
    std::stable_sort(paths.begin(), paths.end());
    std::uint64_t budget = MAX_COMIC_SOURCE_BYTES;
    std::optional<StepProgress> pages;
    x.count_pages(pages, paths.size());
    for (const auto& path : paths) {
        if (auto r = x.go_on(); !r) return r;
        auto bytes = read_source(path, budget);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        const LoosePicture p = loose_picture(path);
        if (auto added = x.sink.take(p.name, p.mime, p.ext, *bytes); !added) {
            return std::unexpected(std::move(added.error()));
        }
        pages->advance();
    }
    return {};
}

void write_sources(json::Writer& w, const ComicSources& sources) {
    w.begin_object();
    w.key("pages");
    w.begin_array();
    for (const auto& p : sources.pages) {
        w.begin_object();
        w.member("name", p.name);
        w.member("mime", p.mime);
        w.member("ext", p.ext);
        w.member("file", p.file);
        w.member("size", p.size);
        w.end_object();
    }
    w.end_array();
    w.key("warnings");
    w.begin_array();
    for (const auto& m : sources.warnings) w.value(m);
    w.end_array();
    w.end_object();
}

}  // namespace

std::optional<fs::path> comic_page_file(const fs::path& data_root, std::string_view ref) {
    const auto slash = ref.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view folder = ref.substr(0, slash);
    const std::string_view file = ref.substr(slash + 1);
    if (!is_folder_name(folder) || !is_page_file_name(file)) return std::nullopt;
    const fs::path rel = fs::path(COMIC_SOURCES_DIR) / folder / file;
    // A page is read from the call's own folder only, never through a link.
    if (core::link_below(data_root, rel)) return std::nullopt;
    return data_root / rel;
}

store::AppResult<ComicSources> extract_comic_pages(const std::vector<std::string>& source_paths,
                                                   const fs::path& data_root, const TaskScope& task) {
    if (source_paths.empty()) return store::app_fail("import", "未提供任何文件");
    if (auto r = check_total_size(source_paths); !r) return std::unexpected(std::move(r.error()));
    ComicSources out;
    auto folder = PageFolder::create(data_root, out);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (auto r = extract(source_paths, {*folder, out.warnings, task}); !r) return std::unexpected(std::move(r.error()));
    folder->keep();
    return out;
}

store::AppResult<std::string> extract_comic_data_urls(const std::vector<std::string>& source_paths,
                                                      const TaskScope& task) {
    if (source_paths.empty()) return store::app_fail("import", "未提供任何文件");
    if (auto r = check_total_size(source_paths); !r) return std::unexpected(std::move(r.error()));
    // Loose pictures are carried whole: an answer that cannot fit fails before anything is read.
    if (source_paths.size() > 1 && known_size(source_paths) / 3 * 4 > MAX_COMIC_DATA_URL_BYTES) {
        return store::app_fail("import", answer_too_large());
    }
    DataUrls answer;
    std::vector<std::string> warnings;  // the array has no room for them
    if (auto r = extract(source_paths, {answer, warnings, task}); !r) return std::unexpected(std::move(r.error()));
    return answer.take_answer();
}

core::Result<ComicSliceInput> read_comic_slice(const json::Value& v) {
    static constexpr std::array<json::Field, 5> fields = {json::Field{"name"}, json::Field{"mime"},
                                                         json::Field{"ext"}, json::Field{"dataBase64"},
                                                         json::Field{"file"}};
    ComicSliceInput s;
    std::vector<bool> seen;
    auto shape = json::visit_record(
        v, fields, "struct ComicSliceInput",
        [&](std::size_t i, const json::Value& f) {
            switch (i) {
                case 0: return json::read_into(s.name, f);
                case 1: return json::read_into(s.mime, f);
                case 2: return json::read_into(s.ext, f);
                case 3: return json::read_into(s.data_base64, f);
                default: return json::read_into(s.file, f);
            }
        },
        &seen);
    if (!shape) return core::fail(shape.error());
    const std::size_t given = shape->from_array ? shape->array_len : fields.size();
    // The picture comes as a page file or as Base64 text.
    const std::size_t required = s.file ? 3 : 4;
    for (std::size_t i = 0; i < required; ++i) {
        const bool present = shape->from_array ? i < given : seen[i];
        if (!present) return core::fail(json::missing_field(fields[i].name));
    }
    return s;
}

namespace {

// The page files a commit names, by folder. A folder is the commit's own
// extraction when the commit named every page in it: that one it spends,
// whatever the commit's outcome; a folder it took only some pages of stays
// for the commit of the call that made it (or the day's sweep).
class NamedPages {
public:
    explicit NamedPages(fs::path data_root) : root_(std::move(data_root)) {}
    NamedPages(const NamedPages&) = delete;
    NamedPages& operator=(const NamedPages&) = delete;
    ~NamedPages() {
        core::clean_up_quietly([&] {
            for (const auto& [folder, files] : by_folder_) {
                std::error_code ec;
                bool whole = true;
                for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                    if (!files.contains(it->path().filename().native())) whole = false;
                }
                if (!ec && whole) (void)core::remove_stored_tree(root_, folder.lexically_relative(root_));
            }
        });
    }
    void add(const fs::path& page) { by_folder_[page.parent_path()].insert(page.filename().native()); }

private:
    fs::path root_;
    std::map<fs::path, std::set<std::string>> by_folder_;
};

}  // namespace

store::AppResult<TaskResult> import_comic_slices_commit(std::string_view default_title,
                                                        const std::vector<ComicSliceInput>& slices,
                                                        const ImportOptions& options, store::AppState& state,
                                                        const TaskScope* task) {
    if (slices.empty()) return store::app_fail("import", "没有可导入的图片切片");
    NamedPages named(state.root);
    const std::string task_id = task ? task->id() : new_task_id();
    const std::stop_token stop = task ? task->token() : std::stop_token{};
    const auto files = static_cast<std::uint64_t>(
        std::count_if(slices.begin(), slices.end(), [](const ComicSliceInput& s) { return s.file.has_value(); }));
    StepProgress checking(task_id, "check", files, "检查第", 0, 0, " 页");
    core::ImportedDocument doc;
    doc.meta.title = std::string(default_title);
    std::vector<std::string> refused;  // "切片 n（name）" of each slice that is no picture
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (stop.stop_requested()) return std::unexpected(cancelled_error());
        const ComicSliceInput& s = slices[i];
        if (s.file) {
            const auto path = comic_page_file(state.root, *s.file);
            if (!path) return store::app_fail("import", fmt::format("切片 {} 的页面文件名无效：{}", i + 1, *s.file));
            named.add(*path);
            struct stat st {};
            if (::lstat(path->c_str(), &st) != 0) {
                return store::app_fail("import", fmt::format("切片 {} 的页面文件已不在了：{}，请重新读取所选文件", i + 1, *s.file));
            }
            // Checked again here, one picture at a time: a page the book
            // could not show fails the whole commit rather than leaving a
            // page chapter without its picture.
            std::string ref = core::comic_page_ref(s.name);
            core::ImportedImage img{ref, s.mime, s.ext, "", path->string(), path->parent_path().string()};
            auto bytes = core::read_file_inside(*img.origin_root, *img.origin, core::MAX_PDF_IMAGE_BYTES);
            if (!bytes) return store::app_fail("import", fmt::format("切片 {}（{}）读取失败：{}", i + 1, s.name, bytes.error()));
            const auto kind = core::comic_page_kind(*bytes);
            if (!kind) {
                return store::app_fail("import", fmt::format("切片 {}（{}）的页面文件不是可用的图片：{}，未导入任何页面",
                                                             i + 1, s.name, kind.error()));
            }
            img.mime = std::string(kind->mime);
            img.ext = std::string(kind->ext);
            // A page too large to be read by reference comes along whole.
            if (bytes->size() > core::MAX_REFERENCED_FILE_BYTES) img.bytes = std::move(*bytes);
            doc.chapters.push_back(core::comic_page_chapter(ref, doc.images.size() + 1));
            doc.images.push_back(std::move(img));
            checking.advance();
            continue;
        }
        auto bytes = core::base64_decode_lenient(core::trim(s.data_base64));
        if (!bytes) return store::app_fail("import", fmt::format("切片 {} 解码失败：{}", i + 1, "非法 Base64 字符"));
        const auto kind = core::comic_page_kind(*bytes);
        if (!kind) {
            doc.warnings.push_back(core::comic_page_skipped(s.name, kind.error()));
            refused.push_back(fmt::format("切片 {}（{}）", i + 1, s.name));
            continue;
        }
        std::string ref = core::comic_page_ref(s.name);
        doc.chapters.push_back(core::comic_page_chapter(ref, doc.images.size() + 1));
        doc.images.push_back({std::move(ref), std::string(kind->mime), std::string(kind->ext), std::move(*bytes),
                              std::nullopt, std::nullopt, true});
    }
    if (doc.images.empty()) {
        return store::app_fail("import", fmt::format("没有可导入的图片切片：{}不是可用的图片", fmt::join(refused, "、")));
    }
    doc.cover = 0;
    return commit_imported_document(task_id, doc, options, state, "comic", std::move(stop));
}

namespace {

const bool registered = [] {
    // The pictures as data URLs, or (`pageFiles` true) as page files.
    register_command({"extract_comic_sources", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(paths, args.text_list("sourcePaths"));
                          KORDO_ARG(page_files, args.opt_boolean("pageFiles"));
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          TaskScope task(*task_id);
                          if (page_files->value_or(false)) {
                              return Answer::from(extract_comic_pages(*paths, state.root, task), write_sources);
                          }
                          auto answer = extract_comic_data_urls(*paths, task);
                          if (!answer) return Answer::error(answer.error());
                          return Answer::success(std::move(*answer));
                      }});
    register_command({"import_comic_slices_commit", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(title, args.text("defaultTitle"));
                          KORDO_ARG(slices, args.record_list<ComicSliceInput>("slices", read_comic_slice));
                          KORDO_ARG(options, arg_import_options(args));
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          TaskScope task(*task_id);
                          return respond_task_result(import_comic_slices_commit(*title, *slices, *options, state, &task));
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
