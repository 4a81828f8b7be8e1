/*
 * Checks how print options travel from the page's JSON to the two places that use them: the job
 * options for CUPS and the parameters for the browser's own PDF printing. Most cases run a JSON
 * text through read() and look at one or two results, so each expectation covers reading and
 * conversion together. The last tests cover page-range syntax, the words shown for a printer's
 * state, and the order of the printer list.
 */
#include "epub-pdf/src/printing.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace kordo;

namespace {

// Refused options are reported as a failure but come back as defaults, so the calling test runs on
// and shows its other mismatches too.
pdf::PrintOptionsInput read(std::string_view text) {
    auto v = core::json::parse(text);
    EXPECT_TRUE(v);
    auto o = pdf::read_print_options(*v);
    EXPECT_TRUE(o) << (o ? "" : o.error());
    return o ? *o : pdf::PrintOptionsInput{};
}

// The pairs become a map, so tests can look options up by name whatever their order. A missing
// option reads as empty text through [] and fails the comparison; count() tells absence apart.
std::map<std::string, std::string> cups(const pdf::PrintOptionsInput& o, bool layout) {
    std::map<std::string, std::string> m;
    for (auto& [k, v] : pdf::cups_job_options(o, layout)) m[k] = v;
    return m;
}

}  // namespace

TEST(PrintOptionsTest, DefaultsArrayFormAndRefusals) {
    const auto d = read("{}");
    EXPECT_FALSE(d.printer_name);
    EXPECT_EQ(d.paper_size, "A4");
    EXPECT_EQ(d.copies, 1);
    EXPECT_TRUE(d.header_footer);
    EXPECT_EQ(pdf::printer_label(d), "默认打印机");
    EXPECT_EQ(pdf::printer_label(read(R"({"printerName":"  办公室 "})")), "办公室");
    EXPECT_EQ(pdf::printer_label(read(R"({"printerName":"   "})")), "默认打印机");

    // The array form goes by position: here the eighth value is null and the ninth is left out. An
    // array of seven is refused below.
    const auto a = read(R"(["P","A5","landscape",3,"two_sided_long_edge","grayscale","wide",null])");
    EXPECT_EQ(a.printer_name, "P");
    EXPECT_EQ(a.copies, 3);
    EXPECT_TRUE(a.header_footer);  // a missing ninth value
    // Strictness lies in types and shape: a number given as text, a repeated member, an explicit
    // null, 4294967296 (2^32, one past 32 bits), a short array and a bare number are all refused.
    for (const char* bad : {R"({"copies":"2"})", R"({"copies":1,"copies":2})", R"({"paperSize":null})",
                            R"({"copies":4294967296})", R"(["P","A5","landscape",3,"x","y","z"])", "3"}) {
        EXPECT_FALSE(pdf::read_print_options(*core::json::parse(bad))) << bad;
    }
}

TEST(PrintOptionsTest, CupsOptionsClampCopiesAndCompareDuplexExactly) {
    // Reading accepts 0, 500 and -3 as they stand; the limits of 1 to 99 are applied only when the
    // job options are made.
    EXPECT_EQ(cups(read(R"({"copies":0})"), false)["copies"], "1");
    EXPECT_EQ(cups(read(R"({"copies":500})"), false)["copies"], "99");
    EXPECT_EQ(cups(read(R"({"copies":-3})"), false)["copies"], "1");
    EXPECT_EQ(cups(read(R"({"duplex":"TWO_SIDED_LONG_EDGE"})"), false)["sides"], "one-sided");
    EXPECT_EQ(cups(read(R"({"duplex":"two_sided_short_edge"})"), false)["sides"], "two-sided-short-edge");
    EXPECT_EQ(cups(read(R"({"colorMode":"GrayScale"})"), false)["print-color-mode"], "monochrome");
    EXPECT_EQ(cups(read(R"({"paperSize":"letter"})"), false)["media"], "na_letter_8.5x11in");
    // The paper name is matched without regard to case but is not trimmed, so " A5" is unknown and
    // falls back to A4.
    EXPECT_EQ(cups(read(R"({"paperSize":" A5"})"), false)["media"], "iso_a4_210x297mm");
    auto file = cups(read(R"({"orientation":"LANDSCAPE","pageRanges":" 1-5, 8 "})"), true);
    EXPECT_EQ(file["orientation-requested"], "4");
    EXPECT_EQ(file["page-ranges"], "1-5,8");
    EXPECT_EQ(cups(read(R"({"pageRanges":"1-5"})"), false).count("page-ranges"), 0u);  // laid out by the browser
}

TEST(PrintOptionsTest, BrowserParamsFollowPaperMarginsAndOrientation) {
    const auto p = pdf::direct_print_params(read(R"({"paperSize":"Letter","margins":"NARROW","orientation":"landscape","headerFooter":false,"pageRanges":"2"})"));
    // Landscape does not swap the sides: the paper stays 8.5 by 11 inches and the separate flag
    // turns it.
    EXPECT_EQ(p["paperWidth"], 8.5);
    EXPECT_EQ(p["paperHeight"], 11);
    EXPECT_EQ(p["marginLeft"], 0.394);
    EXPECT_EQ(p["landscape"], true);
    EXPECT_EQ(p["displayHeaderFooter"], false);
    EXPECT_EQ(p["preferCSSPageSize"], false);
    EXPECT_EQ(p["pageRanges"], "2");
    const auto d = pdf::direct_print_params(read("{}"));
    EXPECT_EQ(d["paperWidth"], 8.268);
    EXPECT_EQ(d["marginTop"], 0.709);
    EXPECT_FALSE(d.contains("pageRanges"));
}

TEST(PrintOptionsTest, PageRanges) {
    for (const char* ok : {"1-5, 8", "3", " 2 - 4 ,7"}) EXPECT_TRUE(pdf::valid_page_ranges(ok)) << ok;
    for (const char* bad : {"abc", "0", "5-2", "1,,2", "1-", "-3", ""}) EXPECT_FALSE(pdf::valid_page_ranges(bad)) << bad;
}

TEST(PrinterListTest, StatusWordsAndOrder) {
    // A stopped printer (5) is reported as paused whatever its reasons say. Otherwise a specific
    // reason wins over the general one: "media-jam-error" also ends in "-error" but must answer
    // with the jam.
    EXPECT_EQ(pdf::printer_status_word(3, "none"), "就绪");
    EXPECT_EQ(pdf::printer_status_word(5, "offline-report"), "已暂停");
    EXPECT_EQ(pdf::printer_status_word(3, "media-jam-error"), "卡纸");
    EXPECT_EQ(pdf::printer_status_word(3, "media-empty-warning"), "缺纸");
    EXPECT_EQ(pdf::printer_status_word(3, "offline-report"), "脱机");
    EXPECT_EQ(pdf::printer_status_word(3, "other-error"), "错误");
    EXPECT_EQ(pdf::printer_status_word(4, "none"), "正在打印");
    EXPECT_EQ(pdf::printer_status_word(3, "toner-low-report"), "可用");

    // The entry whose flag is set comes first, even before "A"; the others follow by name.
    std::vector<pdf::PrinterInfo> list = {{"b", false, ""}, {"A", false, ""}, {"a", true, ""}};
    pdf::sort_printers(list);
    EXPECT_EQ(list[0].name, "a");
    EXPECT_EQ(list[1].name, "A");
    EXPECT_EQ(list[2].name, "b");
}
