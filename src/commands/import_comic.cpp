#include "src/commands/import_comic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <utility>

#include "epub-core/src/base/crypto.hpp"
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

// Sizes are checked before anything is read, so a huge pick fails at once.
store::AppResult<void> check_total_size(const std::vector<std::string>& paths) {
    std::uint64_t total = 0;
    for (const auto& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    }
    if (total > MAX_COMIC_SOURCE_BYTES) return store::app_fail("import", too_much());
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
void sweep_stale_pages(const fs::path& base) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (!is_folder_name(it->path().filename().native()) || !it->is_directory(e)) continue;
        const auto written = it->last_write_time(e);
        if (!e && now - written > STALE_PAGES) fs::remove_all(it->path(), e);
    }
}

// One call's page files: a fresh folder of its own, gone again unless the
// call succeeds.
class PageFolder {
public:
    static store::AppResult<PageFolder> create(const fs::path& data_root) {
        const fs::path base = data_root / COMIC_SOURCES_DIR;
        std::error_code ec;
        fs::create_directories(base, ec);
        if (ec) return store::app_fail("io", "文件操作失败：" + store::io_error_text(ec));
        sweep_stale_pages(base);
        std::array<std::uint8_t, FOLDER_NAME_LENGTH / 2> raw{};
        core::random_bytes(raw);
        std::string name;
        for (std::uint8_t b : raw) name += fmt::format("{:02x}", b);
        PageFolder folder(base / name, name);
        if (::mkdir(folder.path_.c_str(), 0700) != 0) {
            folder.keep();
            return store::app_fail("io", "文件操作失败：" + store::io_error_text(errno));
        }
        return folder;
    }
    PageFolder(PageFolder&& o) noexcept : path_(std::move(o.path_)), name_(std::move(o.name_)), kept_(o.kept_) {
        o.kept_ = true;
    }
    PageFolder& operator=(PageFolder&&) = delete;
    ~PageFolder() {
        std::error_code ec;
        if (!kept_) fs::remove_all(path_, ec);
    }
    void keep() { kept_ = true; }

    // Checks the picture and writes it as the next page; a picture that is
    // no page a book may show is left out with a warning (false).
    store::AppResult<bool> add(ComicSources& out, std::string_view name, std::string_view bytes) {
        const auto kind = core::comic_page_kind(bytes);
        if (!kind) {
            out.warnings.push_back(core::comic_page_skipped(name, kind.error()));
            return false;
        }
        if (bytes.size() > MAX_COMIC_SOURCE_BYTES - total_) return store::app_fail("import", too_much());
        const std::string file = fmt::format("{:04}.{}", out.pages.size() + 1, kind->ext);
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
        out.pages.push_back({std::string(name), std::string(kind->mime), std::string(kind->ext), name_ + "/" + file,
                             bytes.size()});
        return true;
    }

private:
    PageFolder(fs::path path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}
    fs::path path_;
    std::string name_;
    bool kept_ = false;
    std::uint64_t total_ = 0;
};

// A picture picked on its own among several: named by its file.
std::string loose_name(const std::string& path) { return path_file_name(path).value_or("image.jpg"); }

store::AppResult<void> single_source(const std::string& path, PageFolder& folder, ComicSources& out) {
    std::uint64_t budget = MAX_COMIC_SOURCE_BYTES;
    auto bytes = read_source(path, budget);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (core::ascii_lower(path).ends_with(".pdf")) {
        // One picture at a time: each is checked and written before the next is taken out.
        std::optional<AppError> failed;
        auto kept = core::for_each_pdf_image(
            *bytes,
            [&](core::PdfImage& img) -> core::Result<bool> {
                auto added = folder.add(out, img.name, img.bytes);
                if (added) return *added;
                failed = std::move(added.error());
                return core::fail(failed->message);
            },
            out.warnings);
        if (failed) return std::unexpected(std::move(*failed));
        if (!kept) return store::app_fail("import", kept.error());
        return {};
    }
    const std::string name = path_file_name(path).value_or("comic");
    auto doc = core::import_file(name, *bytes);
    if (!doc) return store::app_fail("import", doc.error());
    bytes->clear();
    bytes->shrink_to_fit();
    for (core::ImportedImage& img : doc->images) {
        std::string read;
        if (img.bytes.empty() && img.origin) {
            auto r = core::read_local_image(img);
            if (!r) {
                out.warnings.push_back(core::image_skipped(img.name, r.error()));
                continue;
            }
            read = std::move(*r);
        }
        auto added = folder.add(out, img.name, read.empty() ? std::string_view(img.bytes) : std::string_view(read));
        if (!added) return std::unexpected(std::move(added.error()));
        // Given up as soon as it is written.
        std::string().swap(img.bytes);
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
    return data_root / COMIC_SOURCES_DIR / folder / file;
}

store::AppResult<ComicSources> extract_comic_sources(const std::vector<std::string>& source_paths,
                                                     const fs::path& data_root) {
    if (source_paths.empty()) return store::app_fail("import", "未提供任何文件");
    if (auto r = check_total_size(source_paths); !r) return std::unexpected(std::move(r.error()));
    auto folder = PageFolder::create(data_root);
    if (!folder) return std::unexpected(std::move(folder.error()));
    ComicSources out;
    if (source_paths.size() == 1) {
        if (auto r = single_source(source_paths.front(), *folder, out); !r) return std::unexpected(std::move(r.error()));
    } else {
        std::vector<std::string> paths = source_paths;
        std::stable_sort(paths.begin(), paths.end());
        std::uint64_t budget = MAX_COMIC_SOURCE_BYTES;
        for (const auto& path : paths) {
            auto bytes = read_source(path, budget);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            auto added = folder->add(out, loose_name(path), *bytes);
            if (!added) return std::unexpected(std::move(added.error()));
        }
    }
    folder->keep();
    return out;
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

store::AppResult<TaskResult> import_comic_slices_commit(std::string_view default_title,
                                                        const std::vector<ComicSliceInput>& slices,
                                                        const ImportOptions& options, store::AppState& state,
                                                        const TaskScope* task) {
    if (slices.empty()) return store::app_fail("import", "没有可导入的图片切片");
    // The page folders named here are spent once the commit has run, whatever its outcome.
    std::set<fs::path> folders;
    struct Spent {
        std::set<fs::path>& folders;
        ~Spent() {
            std::error_code ec;
            for (const auto& f : folders) fs::remove_all(f, ec);
        }
    } spent{folders};
    const std::string task_id = task ? task->id() : new_task_id();
    const std::stop_token stop = task ? task->token() : std::stop_token{};
    core::ImportedDocument doc;
    doc.meta.title = std::string(default_title);
    std::vector<std::string> refused;  // "切片 n（name）" of each slice that is no picture
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const ComicSliceInput& s = slices[i];
        if (s.file) {
            const auto path = comic_page_file(state.root, *s.file);
            if (!path) return store::app_fail("import", fmt::format("切片 {} 的页面文件名无效：{}", i + 1, *s.file));
            folders.insert(path->parent_path());
            // Checked as it was written; the commit reads and checks it again
            // on its own, one picture at a time.
            std::string ref = core::comic_page_ref(s.name);
            doc.chapters.push_back(core::comic_page_chapter(ref, doc.images.size() + 1));
            core::ImportedImage img{std::move(ref), s.mime, s.ext, "", path->string(), path->parent_path().string()};
            struct stat st {};
            if (::lstat(path->c_str(), &st) != 0) {
                return store::app_fail("import", fmt::format("切片 {} 的页面文件已不在了：{}，请重新读取所选文件", i + 1, *s.file));
            }
            // A page too large to be read by reference comes along whole.
            if (static_cast<std::uint64_t>(st.st_size) > core::MAX_REFERENCED_FILE_BYTES) {
                auto bytes = core::read_file_inside(*img.origin_root, *img.origin, core::MAX_PDF_IMAGE_BYTES);
                if (!bytes) return store::app_fail("import", fmt::format("切片 {} 读取失败：{}", i + 1, bytes.error()));
                img.bytes = std::move(*bytes);
            }
            doc.images.push_back(std::move(img));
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
    register_command({"extract_comic_sources", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(paths, args.text_list("sourcePaths"));
                          return Answer::from(extract_comic_sources(*paths, state.root), write_sources);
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
