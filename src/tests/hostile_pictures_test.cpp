// Hostile pictures on every road a picture enters a book by (an HTML page's
// files, EPUB, DOCX and MOBI books, a comic archive, a PDF's pictures, a
// cover, a chapter picture), through `kordo invoke`: each is refused in
// words or stored made harmless, and every book exported afterwards passes
// EPUBCheck.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/import/pdf_images.hpp"
#include "epub-core/tests/docx_test_util.hpp"
#include "epub-core/tests/hostile_pictures.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/import_test_util.hpp"
#include "epub-core/tests/mobi_test_util.hpp"
#include "epub-core/tests/pdf_test_util.hpp"
#include "src/tests/epubcheck_util.hpp"
#include "src/tests/import_test_util.hpp"

namespace kordo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

std::string media_type(const std::string& name) {
    const std::string ext = name.substr(name.rfind('.') + 1);
    if (ext == "svg") return "image/svg+xml";
    if (ext == "jpg") return "image/jpeg";
    if (ext == "tiff") return "image/tiff";
    return "image/" + ext;
}

class HostilePictures : public ImportLibrary {
protected:
    const std::vector<HostilePicture> pictures = hostile_pictures();

    fs::path file(const std::string& name, const std::string& bytes) const {
        const fs::path p = box.dir() / "in" / name;
        write_file(p, bytes);
        return p;
    }

    // Commits the import (which must succeed) and answers the book's id;
    // every picture named in `refused` is named by one of its warnings.
    std::string commit(const std::string& command, const std::string& args, const std::vector<std::string>& refused) {
        auto r = box.invoke(command, args);
        EXPECT_EQ(r.exit_code, 0) << command << r.out << r.err;
        if (r.exit_code != 0) return "";
        const json::Value payload = at(r.json(), "payload");
        std::string warnings;
        if (const auto* list = payload.find("warnings")) {
            for (const auto& w : list->array) warnings += w.string + "\n";
        }
        for (const std::string& name : refused) {
            EXPECT_TRUE(contains(warnings, name)) << command << " says nothing of " << name << ":\n" << warnings;
        }
        return at(payload, "bookId").string;
    }

    std::string commit_file(const std::string& command, const fs::path& path, const std::vector<std::string>& refused) {
        return commit(command, R"({"sourcePath":)" + q(path.string()) + R"(,"options":{}})", refused);
    }

    // The pictures a book holds: each file's content by media type; an SVG
    // among them carries nothing that runs or loads.
    std::vector<std::string> stored_types(const std::string& book) const {
        auto conn = db();
        // "mime\trel_path" of each row.
        auto rows = conn.query<std::string>(
            "SELECT mime || char(9) || rel_path FROM assets WHERE book_id = ?1 ORDER BY mime",
            [](const store::Statement& s) { return s.text(0); }, book);
        EXPECT_TRUE(rows);
        std::vector<std::string> types;
        for (const std::string& row : rows ? *rows : std::vector<std::string>{}) {
            const std::string rel = row.substr(row.find('\t') + 1);
            types.push_back(row.substr(0, row.find('\t')));
            const std::string content = read_file(box.data_dir() / "books" / book / rel);
            for (const std::string& harm : SVG_HARM) EXPECT_FALSE(contains(content, harm)) << rel << " keeps " << harm;
        }
        return types;
    }

    std::vector<std::string> refused_names(bool svg_refused = false) const {
        std::vector<std::string> out;
        for (const auto& p : pictures) {
            if (!p.kept_safe || svg_refused) out.push_back(p.name);
        }
        return out;
    }
};

TEST_F(HostilePictures, EveryRoadRefusesInWordsOrStoresSafeAndExportsPassEpubCheck) {
    const std::string good = PNG_3X2;
    std::vector<std::string> books;
    const std::vector<std::string> png_and_svg = {"image/png", "image/svg+xml", "image/svg+xml"};

    // An HTML page and the files beside it.
    {
        std::string body = "<p>页<img src=\"good.png\"/></p>";
        file("html/good.png", good);
        for (const auto& p : pictures) {
            file("html/" + p.name, p.bytes);
            body += "<p><img src=\"" + p.name + "\"/></p>";
        }
        const fs::path page = file("html/page.html", "<html><head><title>页</title></head><body>" + body + "</body></html>");
        books.push_back(commit_file("import_html_commit", page, refused_names()));
        EXPECT_EQ(stored_types(books.back()), png_and_svg);
    }
    // An EPUB whose manifest names each picture by what it claims to be.
    {
        std::string manifest = R"(<item id="a" href="a.xhtml" media-type="application/xhtml+xml"/>)"
                               R"(<item id="g" href="good.png" media-type="image/png"/>)";
        std::string body = "<p><img src=\"good.png\"/></p>";
        std::vector<ZipPart> parts;
        int n = 0;
        for (const auto& p : pictures) {
            manifest += "<item id=\"p" + std::to_string(++n) + "\" href=\"" + p.name + "\" media-type=\"" +
                        media_type(p.name) + "\"/>";
            body += "<p><img src=\"" + p.name + "\"/></p>";
            parts.push_back({"OEBPS/" + p.name, p.bytes});
        }
        // And an SVG as MuPDF writes one, which must stay whole.
        const std::string page = mupdf_svg();
        ASSERT_FALSE(page.empty());
        manifest += R"(<item id="m" href="page.svg" media-type="image/svg+xml"/>)";
        body += "<p><img src=\"page.svg\"/></p>";
        parts.push_back({"OEBPS/page.svg", page});
        parts.push_back({"OEBPS/good.png", good});
        parts.push_back({"OEBPS/a.xhtml", xhtml("图", body)});
        const fs::path epub = file("book.epub", make_epub("<dc:title>图</dc:title>", manifest, R"(<itemref idref="a"/>)", parts));
        books.push_back(commit_file("import_epub_commit", epub, refused_names()));
        EXPECT_EQ(stored_types(books.back()), (std::vector<std::string>{"image/png", "image/svg+xml", "image/svg+xml", "image/svg+xml"}));
    }
    // A Word document's pictures.
    {
        std::string runs = pic("g");
        std::string rels = rel("g", "media/good.png");
        std::vector<ZipPart> parts = {{"word/media/good.png", good}};
        int n = 0;
        for (const auto& p : pictures) {
            const std::string id = "r" + std::to_string(++n);
            runs += pic(id);
            rels += rel(id, "media/" + p.name);
            parts.push_back({"word/media/" + p.name, p.bytes});
        }
        const fs::path docx = file("book.docx", make_docx(para("", "图", runs), "", rels, parts));
        books.push_back(commit_file("import_docx_commit", docx, refused_names()));
        EXPECT_EQ(stored_types(books.back()), png_and_svg);
    }
    // A MOBI's picture records: a Kindle book holds no SVG either.
    {
        core::mobi_test::Record0 r0;
        r0.first_image = 2;
        std::vector<std::string> records = {"", "<p>图<img recindex=\"00001\"/></p>", good};
        for (const auto& p : pictures) records.push_back(p.bytes);
        records[0] = r0.build();
        const fs::path mobi = file("book.mobi", core::mobi_test::palm_db(records));
        // Refused records are named by their number.
        std::vector<std::string> refused;
        for (std::size_t r = 3; r < records.size(); ++r) refused.push_back("记录 " + std::to_string(r));
        books.push_back(commit_file("import_mobi_commit", mobi, refused));
        EXPECT_EQ(stored_types(books.back()), std::vector<std::string>{"image/png"});
    }
    // A comic archive, each page named as a PNG (the content decides): an
    // SVG is no page.
    {
        std::vector<ZipPart> pages = {{"p00.png", good}};
        for (const auto& p : pictures) pages.push_back({p.name + ".png", p.bytes});
        const fs::path zip = file("comic.zip", make_zip(pages));
        books.push_back(commit_file("import_comic_commit", zip, refused_names(true)));
        EXPECT_EQ(stored_types(books.back()), std::vector<std::string>{"image/png"});
    }
    // A PDF's pictures, as the comic page hands them over for import: a JPEG
    // stored in the PDF repeating its scans.
    {
        const std::string scans = repeat_last_scan(picture_fixture("progressive.jpg"), 5000);
        const auto image = [](int number, const std::string& jpeg) {
            return pdf_stream(number, "/Type /XObject /Subtype /Image /Width 32 /Height 32 /BitsPerComponent 8 "
                                      "/ColorSpace /DeviceRGB /Filter /DCTDecode", jpeg);
        };
        // The extraction itself leaves the second out; a front end may still send it.
        std::vector<std::string> warnings;
        std::vector<core::PdfImage> extracted_pictures;
        auto kept = core::for_each_pdf_image(
            pdf_file({image(1, JPEG_3X2), image(2, scans)}),
            [&](core::PdfImage& img) -> core::Result<bool> {
                extracted_pictures.push_back(std::move(img));
                return true;
            },
            warnings);
        ASSERT_EQ(kept.value_or(0), 1u);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("图片已跳过：第 2 张内嵌图片（JPEG 图片的扫描超过")) << warnings[0];
        extracted_pictures.push_back({"pdf-img-0002.jpg", "image/jpeg", "jpg", scans, 32, 32});
        const auto* extracted = &extracted_pictures;
        std::string slices;
        for (const auto& img : *extracted) {
            slices += std::string(slices.empty() ? "" : ",") + R"({"name":)" + q(img.name) + R"(,"mime":)" + q(img.mime) +
                      R"(,"ext":)" + q(img.ext) + R"(,"dataBase64":)" + q(core::base64_encode(img.bytes)) + "}";
        }
        books.push_back(commit("import_comic_slices_commit",
                               R"({"defaultTitle":"扫描","slices":[)" + slices + R"(],"options":{}})",
                               {(*extracted)[1].name}));
        EXPECT_EQ(stored_types(books.back()), std::vector<std::string>{"image/jpeg"});
    }
    // A cover and a chapter picture the user names: only pictures every
    // reader shows, SVG not among them.
    add_book("named");
    for (const auto& p : pictures) {
        const fs::path path = file("named/" + p.name, p.bytes);
        for (const char* command : {"set_cover", "save_chapter_image"}) {
            auto r = box.invoke(command, R"({"bookId":"named","imagePath":)" + q(path.string()) + "}");
            EXPECT_EQ(r.exit_code, 1) << command << " " << p.name << r.out;
            EXPECT_EQ(r.code(), "validation") << command << " " << p.name;
            EXPECT_FALSE(r.message().empty());
        }
    }
    EXPECT_TRUE(stored_types("named").empty());
    books.push_back("named");

    std::vector<fs::path> written;
    for (const std::string& id : books) export_epub_into(box, id, id, written);
    // No address an SVG named, in a style or a link, reaches any file of the books.
    for (const fs::path& epub : written) {
        for (const auto& entry : read_zip(epub)) {
            EXPECT_FALSE(contains(entry.data, "evil.example")) << epub << " " << entry.name;
        }
    }
    const auto report = app::testing::epubcheck(written);
    EXPECT_TRUE(report.passed) << report.output;
}

// A library may hold an SVG stored before pictures were made harmless: the
// export writes it made harmless all the same.
TEST_F(HostilePictures, ExportWritesAnOldUnsafeSvgMadeHarmless) {
    add_book("old");
    const std::string& harm = pictures.front().bytes;
    ASSERT_EQ(pictures.front().name, "harm.svg");
    write_file(box.data_dir() / "books" / "old" / "assets" / "img-1.svg", harm);
    {
        auto c = db();
        ASSERT_TRUE(c.execute("INSERT INTO assets (id, book_id, kind, rel_path, mime, bytes, sha256, created_at) "
                              "VALUES ('a1', 'old', 'image', 'assets/img-1.svg', 'image/svg+xml', ?1, 'x', ?2)",
                              static_cast<std::int64_t>(harm.size()), "2024-01-01T00:00:00Z"));
    }
    add_chapter("old", "c1", 1);
    {
        auto c = db();
        ASSERT_TRUE(c.execute("UPDATE chapters SET content_html = '<p><img src=\"assets/img-1.svg\"/></p>' WHERE id = 'c1'"));
    }
    const fs::path out = box.dir() / "old.epub";
    auto e = box.invoke("export_epub", R"({"bookId":"old","outPath":)" + q(out.string()) + "}");
    ASSERT_EQ(e.exit_code, 0) << e.out << e.err;
    std::string svg;
    for (const auto& entry : read_zip(out)) {
        if (entry.name.ends_with(".svg")) svg = entry.data;
    }
    ASSERT_FALSE(svg.empty());
    EXPECT_TRUE(contains(svg, "<rect"));
    for (const std::string& harm_word : SVG_HARM) EXPECT_FALSE(contains(svg, harm_word)) << harm_word;
    const auto report = app::testing::epubcheck({out});
    EXPECT_TRUE(report.passed) << report.output;
}

}  // namespace
}  // namespace kordo::testing
