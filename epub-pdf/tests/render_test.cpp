// The off-screen browser on real documents: what direct printing gets from
// it, read back with poppler.

#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "epub-core/src/styles.hpp"
#include "epub-pdf/src/browser.hpp"
#include "epub-pdf/src/html_to_pdf.hpp"
#include "epub-pdf/src/printing.hpp"

namespace kordo::pdf {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

// The text of pages `first` to `last` of a PDF, by pdftotext.
std::string pdf_text(const std::string& pdf, int first, int last) {
    std::string dir = (fs::temp_directory_path() / "kordo-render-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return {};
    const fs::path file = fs::path(dir) / "p.pdf";
    std::ofstream(file, std::ios::binary) << pdf;
    const std::string command = "pdftotext -enc UTF-8 -f " + std::to_string(first) + " -l " + std::to_string(last) +
                                " '" + file.string() + "' -";
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        ::pclose(pipe);
    }
    fs::remove_all(dir);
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
    auto pdf = render_pdf(three_chapter_book("印刷之书"), direct_print_params(PrintOptionsInput{}));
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
    auto pdf = render_pdf(html, export_print_params());
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_EQ(pdf_page_count(*pdf), 2u + 3u);  // cover page, contents, three pictures
}

// Page ranges past the end: the failure comes with the number of pages.
TEST_F(RenderTest, RangesPastTheEndTellThePageCount) {
    PrintOptionsInput options;
    options.page_ranges = "50-60";
    std::optional<std::size_t> pages;
    auto pdf = render_pdf(three_chapter_book("书"), direct_print_params(options), &pages);
    ASSERT_FALSE(pdf);
    EXPECT_TRUE(is_page_range_failure(pdf.error())) << pdf.error();
    EXPECT_EQ(pages, 5u);
}

}  // namespace
}  // namespace kordo::pdf
