// The off-screen browser on real documents: what direct printing gets from
// it, read back with poppler.

#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "epub-core/src/styles.hpp"
#include "epub-core/tests/epub_test_util.hpp"
#include "epub-pdf/src/browser.hpp"
#include "epub-pdf/src/html_to_pdf.hpp"
#include "epub-pdf/src/printing.hpp"

namespace kordo::pdf {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

// The text of pages `first` to `last` of a PDF, by pdftotext.
std::string pdf_text(const std::string& pdf, int first, int last) {
    const kordo::testing::TempFolder dir;
    const fs::path file = dir.path() / "p.pdf";
    std::ofstream(file, std::ios::binary) << pdf;
    const std::string command = "pdftotext -enc UTF-8 -f " + std::to_string(first) + " -l " + std::to_string(last) +
                                " '" + file.string() + "' -";
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

// A cover page, the contents and three chapters: five pages.
std::string three_chapter_book(const std::string& title) {
    core::EpubBook book;
    book.title = title;
    std::vector<core::EpubChapter> chapters(3);
    for (int i = 0; i < 3; ++i) {
        chapters[i].title = "第" + std::to_string(i + 1) + "章";
        chapters[i].content_html = "<p>正文</p>";
    }
    return build_print_html(book, chapters, core::Typography{}, std::nullopt);
}

// A grey comic page, 800 × 1200.
std::vector<std::uint8_t> comic_page_png() {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 800;
    image.height = 1200;
    image.format = PNG_FORMAT_GRAY;
    const std::vector<std::uint8_t> pixels(800 * 1200, 0x80);
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    return out;
}

class RenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!find_browser()) GTEST_SKIP() << "no Chromium to lay out the pages (Debian package chromium)";
    }
};

// The header carries the book's title and the footer the page number, never
// the page's address.
TEST_F(RenderTest, PrintHeaderAndFooterNameTheBook) {
    const std::string html = three_chapter_book("印刷之书");
    auto pdf = render_pdf(html, direct_print_params(PrintOptionsInput{}), job_limits(html.size()));
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_EQ(pdf_page_count(*pdf), 5u);
    const std::string third = pdf_text(*pdf, 3, 3);
    EXPECT_TRUE(has(third, "印刷之书")) << third;
    std::string compact = third;
    std::erase(compact, ' ');
    EXPECT_TRUE(has(compact, "3/5")) << third;
    EXPECT_FALSE(has(pdf_text(*pdf, 1, 5), "about:blank"));
}

// A comic exported as PDF: each page's picture on a page of its own, with no
// page holding only its heading.
TEST_F(RenderTest, PictureChaptersTakeOnePageEach) {
    std::vector<core::EpubChapter> chapters(3);
    for (int i = 0; i < 3; ++i) {
        chapters[i].title = "第" + std::to_string(i + 1) + "页";
        chapters[i].content_html = "<p><img src=\"p.png\" alt=\"第" + std::to_string(i + 1) + "页\"/></p>";
    }
    const PrintImages images = {{"p.png", PrintCover{"image/png", comic_page_png()}}};
    const std::string html = build_print_html(core::EpubBook{}, chapters, core::typography_default(), std::nullopt, {}, images);
    auto pdf = render_pdf(html, export_print_params(), job_limits(html.size()));
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_EQ(pdf_page_count(*pdf), 2u + 3u);  // cover page, contents, three pictures
}

// Page ranges past the end: the failure comes with the number of pages.
TEST_F(RenderTest, RangesPastTheEndTellThePageCount) {
    PrintOptionsInput options;
    options.page_ranges = "50-60";
    std::optional<std::size_t> pages;
    const std::string html = three_chapter_book("书");
    auto pdf = render_pdf(html, direct_print_params(options), job_limits(html.size()), &pages);
    ASSERT_FALSE(pdf);
    EXPECT_TRUE(is_page_range_failure(pdf.error())) << pdf.error();
    EXPECT_EQ(pages, 5u);
}

// Limits far shorter than the real ones, so that each case takes a second or two.
JobLimits short_limits(std::chrono::milliseconds budget, std::chrono::milliseconds window, std::stop_token stop = {}) {
    return JobLimits{Clock::now(), budget, window, std::chrono::seconds(60), std::move(stop)};
}

// A book that takes the browser longer than its budget is not cut off while
// the browser works on it.
TEST_F(RenderTest, AWorkingBrowserOutlivesTheBudget) {
    core::EpubBook book;
    std::vector<core::EpubChapter> chapters(40);
    for (auto& c : chapters) {
        c.title = "章";
        for (int i = 0; i < 100; ++i) c.content_html += "<p>这是一段用来排版的正文，长到要折几行才能放下，好让浏览器忙上一阵。</p>";
    }
    const std::string html = build_print_html(book, chapters, core::Typography{}, std::nullopt);
    const auto started = Clock::now();
    auto pdf = render_pdf(html, export_print_params(), short_limits(std::chrono::milliseconds(200),
                                                                    std::chrono::milliseconds(600)));
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_GT(Clock::now() - started, std::chrono::milliseconds(800));  // well past budget and window
    EXPECT_GE(pdf_page_count(*pdf), 40u);
}

// A "browser" that never answers and does nothing.
class IdleBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path script = dir_.path() / "chromium";
        std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
        fs::permissions(script, fs::perms::owner_all);
        if (const char* old = std::getenv("KORDO_CHROMIUM")) old_ = old;
        ::setenv("KORDO_CHROMIUM", script.c_str(), 1);
    }
    void TearDown() override {
        if (old_) ::setenv("KORDO_CHROMIUM", old_->c_str(), 1);
        else ::unsetenv("KORDO_CHROMIUM");
    }
    kordo::testing::TempFolder dir_;
    std::optional<std::string> old_;
};

// A browser that has done nothing by the end of its budget ends the job.
TEST_F(IdleBrowser, EndsTheJobWhenTheBudgetIsSpent) {
    const auto started = Clock::now();
    auto pdf = render_pdf("<p>x</p>", export_print_params(),
                          short_limits(std::chrono::milliseconds(300), std::chrono::milliseconds(500)));
    ASSERT_FALSE(pdf);
    EXPECT_TRUE(has(pdf.error(), "没有进展")) << pdf.error();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

// 取消 ends a job at once, whatever its limits.
TEST_F(IdleBrowser, AStopEndsTheJobAtOnce) {
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    const auto started = Clock::now();
    auto pdf = render_pdf("<p>x</p>", export_print_params(), job_limits(10, stop.get_token()));
    canceller.join();
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error(), JOB_STOPPED);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kordo::pdf
