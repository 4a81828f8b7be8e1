// Which pages of a PDF the OCR road keeps from the renderer: those that draw a
// picture declared over the picture bound, found through inherited resources
// and forms inside forms.

#include <gtest/gtest.h>

#include "epub-core/src/import/pdf_page_pictures.hpp"
#include "epub-core/tests/pdf_test_util.hpp"

namespace kordo::core {
namespace {

using testing::pdf_file;
using testing::pdf_obj;
using testing::pdf_stream;

std::string image(int number, std::string_view w, std::string_view h) {
    return pdf_stream(number,
                      "/Type /XObject /Subtype /Image /Width " + std::string(w) + " /Height " + std::string(h) +
                          " /ColorSpace /DeviceGray /BitsPerComponent 8",
                      std::string(16, '\0'), true);
}

TEST(PdfPagePictures, PagesDrawingAPictureOverTheBoundAreRefusedWithTheirSize) {
    // Page 1 inherits the tree's resources (the lie), page 2 has small ones of
    // its own, page 3 draws a form that draws itself and then the lie, page 4
    // a picture of exactly the bound, whose sizes are references.
    const std::string file = pdf_file(
        {pdf_obj(1, "<< /Type /Catalog /Pages 2 0 R >>"),
         pdf_obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 /Resources << /XObject << /Im 10 0 R >> >> >>"),
         pdf_obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] >>"),
         pdf_obj(4, "<< /Type /Page /Parent 2 0 R /Resources << /XObject << /Im 11 0 R >> >> >>"),
         pdf_obj(5, "<< /Type /Page /Parent 2 0 R /Resources << /XObject << /Fm 12 0 R /Im 11 0 R >> >> >>"),
         pdf_obj(6, "<< /Type /Page /Parent 2 0 R /Resources 7 0 R >>"),
         pdf_obj(7, "<< /XObject << /Im 13 0 R >> >>"), pdf_obj(8, "10000"),
         image(10, "100000", "100000"), image(11, "640", "480"),
         pdf_stream(12, "/Type /XObject /Subtype /Form /Resources << /XObject << /Self 12 0 R /Im 10 0 R >> >>",
                    "/Self Do /Im Do"),
         image(13, "8 0 R", "8 0 R")},
        "/Root 1 0 R");
    const auto refused = pdf_refused_pages(file);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].page, 0u);
    EXPECT_EQ(refused[0].reason, "页面图片声明 100000 × 100000 像素，超过 1 亿像素的上限");
    EXPECT_EQ(refused[1].page, 2u);

    EXPECT_TRUE(pdf_refused_pages("not a pdf").empty());
    EXPECT_TRUE(pdf_refused_pages(pdf_file({image(10, "100000", "100000")})).empty());  // no page tree
}

}  // namespace
}  // namespace kordo::core
