#include "src/commands/import_comic.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <utility>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/comic_reader.hpp"
#include "epub-core/src/import/pdf_images.hpp"
#include "epub-core/src/import/reader.hpp"
#include "epub-store/src/files.hpp"
#include "src/app/command.hpp"
#include "src/commands/import_doc.hpp"
#include "src/commands/import_txt.hpp"

namespace kordo::app {

namespace json = core::json;

namespace {

std::string data_url(std::string_view mime, std::string_view bytes) {
    return fmt::format("data:{};base64,{}", mime, core::base64_encode(bytes));
}

// One picked file within what is left of the selection's size bound.
store::AppResult<std::string> read_source(const std::string& path, std::uint64_t& budget) {
    auto bytes = store::read_picked_file(path, budget, "");
    if (bytes) {
        budget -= bytes->size();
    } else if (bytes.error().code == "limit") {
        return store::app_fail("import", fmt::format("所选文件合计超过 {} MiB，请分批导入", MAX_COMIC_SOURCE_BYTES >> 20));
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
    if (total > MAX_COMIC_SOURCE_BYTES) {
        return store::app_fail("import", fmt::format("所选文件合计超过 {} MiB，请分批导入", MAX_COMIC_SOURCE_BYTES >> 20));
    }
    return {};
}

// A picture picked on its own among several: typed by its name alone.
ComicSourceImage loose_picture(const std::string& path, std::string_view bytes) {
    ComicSourceImage out;
    out.name = path_file_name(path).value_or("image.jpg");
    const auto dot = out.name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        out.ext = "jpg";
    } else {
        out.ext = core::ascii_lower(std::string_view(out.name).substr(dot + 1));
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> mimes = {{
        {"webp", "image/webp"}, {"png", "image/png"}, {"gif", "image/gif"}, {"bmp", "image/bmp"},
    }};
    out.mime = "image/jpeg";
    for (const auto& [e, m] : mimes) {
        if (e == out.ext) out.mime = std::string(m);
    }
    out.data_url = data_url(out.mime, bytes);
    return out;
}

store::AppResult<std::vector<ComicSourceImage>> single_source(const std::string& path) {
    std::uint64_t budget = MAX_COMIC_SOURCE_BYTES;
    auto bytes = read_source(path, budget);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (core::ascii_lower(path).ends_with(".pdf")) return pdf_comic_sources(*bytes);
    const std::string name = path_file_name(path).value_or("comic");
    auto doc = core::import_file(name, *bytes);
    if (!doc) return store::app_fail("import", doc.error());
    std::vector<ComicSourceImage> out;
    out.reserve(doc->images.size());
    for (const core::ImportedImage& img : doc->images) {
        out.push_back({img.name, img.mime, img.ext, data_url(img.mime, img.bytes)});
    }
    return out;
}

void write_sources(json::Writer& w, const std::vector<ComicSourceImage>& images) {
    w.begin_array();
    for (const auto& i : images) {
        w.begin_object();
        w.member("name", i.name);
        w.member("mime", i.mime);
        w.member("ext", i.ext);
        w.member("dataUrl", i.data_url);
        w.end_object();
    }
    w.end_array();
}

}  // namespace

store::AppResult<std::vector<ComicSourceImage>> pdf_comic_sources(std::string_view bytes) {
    auto images = core::extract_pdf_images(bytes);
    if (!images) return store::app_fail("import", images.error());
    std::vector<ComicSourceImage> out;
    out.reserve(images->size());
    for (const auto& img : *images) out.push_back({img.name, img.mime, img.ext, data_url(img.mime, img.bytes)});
    return out;
}

store::AppResult<std::vector<ComicSourceImage>> extract_comic_sources(const std::vector<std::string>& source_paths) {
    if (source_paths.empty()) return store::app_fail("import", "未提供任何文件");
    if (auto r = check_total_size(source_paths); !r) return std::unexpected(std::move(r.error()));
    if (source_paths.size() == 1) return single_source(source_paths.front());

    std::vector<std::string> paths = source_paths;
    std::stable_sort(paths.begin(), paths.end());
    std::vector<ComicSourceImage> out;
    std::uint64_t budget = MAX_COMIC_SOURCE_BYTES;
    for (const auto& path : paths) {
        auto bytes = read_source(path, budget);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        out.push_back(loose_picture(path, *bytes));
    }
    return out;
}

core::Result<ComicSliceInput> read_comic_slice(const json::Value& v) {
    static constexpr std::array<json::Field, 4> fields = {json::Field{"name"}, json::Field{"mime"},
                                                         json::Field{"ext"}, json::Field{"dataBase64"}};
    ComicSliceInput s;
    std::vector<bool> seen;
    auto shape = json::visit_record(
        v, fields, "struct ComicSliceInput",
        [&](std::size_t i, const json::Value& f) {
            switch (i) {
                case 0: return json::read_into(s.name, f);
                case 1: return json::read_into(s.mime, f);
                case 2: return json::read_into(s.ext, f);
                default: return json::read_into(s.data_base64, f);
            }
        },
        &seen);
    if (!shape) return core::fail(shape.error());
    const std::size_t given = shape->from_array ? shape->array_len : fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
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
    const std::string task_id = task ? task->id() : new_task_id();
    const std::stop_token stop = task ? task->token() : std::stop_token{};
    core::ImportedDocument doc;
    doc.meta.title = std::string(default_title);
    std::vector<std::string> refused;  // "切片 n（name）" of each slice that is no picture
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const ComicSliceInput& s = slices[i];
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
        doc.images.push_back({std::move(ref), std::string(kind->mime), std::string(kind->ext), std::move(*bytes), std::nullopt});
    }
    if (doc.images.empty()) {
        return store::app_fail("import", fmt::format("没有可导入的图片切片：{}不是可用的图片", fmt::join(refused, "、")));
    }
    doc.cover = 0;
    return commit_imported_document(task_id, doc, options, state, "comic", std::move(stop));
}

namespace {

const bool registered = [] {
    register_command({"extract_comic_sources", Mode::Async, [](const Args& args, AppState&) {
                          KORDO_ARG(paths, args.text_list("sourcePaths"));
                          return Answer::from(extract_comic_sources(*paths), write_sources);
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
