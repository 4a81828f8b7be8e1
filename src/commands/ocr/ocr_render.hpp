#pragma once
// Scanned PDF pages as numbered images: poppler in a child process of ours
// first (a page whose pictures are over the picture bound is not drawn but
// left blank, and said), then the outside renderers mutool and pdftoppm, then
// the page images embedded in the file itself.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "epub-core/src/base/result.hpp"

namespace kordo::app {

// The file a drawn page `k` (from 1) is kept in: "page_0007.png".
std::string page_png_name(std::uint64_t k);

namespace fs = std::filesystem;

// The pages of a rendering handed to the OCR loop as they are drawn, so that
// the engine reads one page while the next ones are drawn. The renderer draws
// no further than `ahead` pages past the page the loop reads: the pages wait
// on disk, never in memory, and drawing far ahead would only take the cores
// from the engine.
class PageFeed {
public:
    explicit PageFeed(std::uint64_t ahead) : ahead_(ahead) {}

    // The renderer's side. The page count, before the pages follow in order
    // into `folder` as page_0001.png, page_0002.png…
    void begin(const fs::path& folder, std::uint64_t count);
    // Pages [0, k) are written.
    void drawn(std::uint64_t k);
    // Pages [0, result) may be drawn now.
    std::uint64_t allowed() const;
    // Whether page `index` is one the loop does not read yet (its progress is then the renderer's to tell).
    bool before_reading(std::uint64_t index) const;
    // The rendering's end: every page, or why it failed.
    void end(core::Result<std::vector<fs::path>> pages);

    // The loop's side. Waits for the count (or the end); none once `stop` is
    // requested. Once the rendering ended with pages other than those it
    // announced, the pages are those of its end from here on.
    struct Start {
        std::uint64_t count = 0;
        bool ended = false;
    };
    std::optional<Start> wait_start(const std::stop_token& stop);
    // The loop reads page `index` next and will not come back before it.
    void reading(std::uint64_t index);
    // The loop reads no page before `index`: the renderer draws the rest unhindered.
    void read_all();
    enum class Page { ready, replaced, failed, stopped };
    // Waits until page `index` is written; `replaced` when the rendering ended
    // with another list than the one announced (a fallback renderer drew the
    // document again), `failed` when it ended without the page.
    Page wait_page(std::uint64_t index, const std::stop_token& stop) const;
    // Whether page `index` is written, without waiting.
    bool has_page(std::uint64_t index) const;
    // The path of a written page.
    fs::path page_path(std::uint64_t index) const;
    // Waits for the end; none once `stop` is requested.
    std::optional<core::Result<std::vector<fs::path>>> wait_end(const std::stop_token& stop) const;
    bool ended() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::uint64_t ahead_ = 1;
    std::optional<std::uint64_t> count_;
    std::uint64_t drawn_ = 0;
    std::uint64_t reading_ = 0;
    std::optional<std::uint64_t> first_read_;
    bool all_ = false;
    fs::path folder_;
    std::optional<core::Result<std::vector<fs::path>>> end_;
    bool replaced() const;
};

struct RenderProgress {
    std::string task_id;
    // Rendering ends at once when this is requested.
    std::stop_token stop;
    // When given, the pages are handed over to it as they are drawn.
    PageFeed* feed = nullptr;
};

// The output size in pixels for a page of w × h device-independent pixels (1/96 inch).
std::pair<std::uint32_t, std::uint32_t> ocr_render_size(double w, double h);

core::Result<std::vector<fs::path>> render_pdf_pages(const fs::path& pdf, const fs::path& folder,
                                                     std::optional<std::uint64_t> page_limit,
                                                     const std::optional<RenderProgress>& progress);
// The document's page count as the in-process renderer reads it; none when it cannot.
std::optional<std::uint64_t> pdf_page_count(const fs::path& pdf);
// The first of the two names found beside the program (and its tools, pdf and
// data/ocr folders), then along PATH.
std::optional<fs::path> find_pdf_tool(std::string_view first, std::string_view second);
// What render_pdf_pages left blank in the folder and why, as notes for the user.
std::vector<std::string> refused_page_notes(const fs::path& folder);
// The PNG files of the folder, sorted by name bytes.
std::vector<fs::path> list_rendered_pages(const fs::path& folder);

}  // namespace kordo::app
