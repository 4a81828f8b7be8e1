#pragma once
// Fixtures of the archive readers: the committed files made by pandoc, and
// small EPUB and DOCX archives built in the test.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "epub-core/src/import/document.hpp"
#include "epub-core/tests/zip_test_util.hpp"

namespace kordo::testing {

// A committed file of fixtures/FOLDER.
inline std::string fixture_file(const std::string& folder, const std::string& name) {
    // Not __FILE__: a compiler cache may hand the compiler a path relative to the build folder.
    const std::filesystem::path dir = std::filesystem::path(KORDO_SOURCE_DIR) / "epub-core" / "tests" / "fixtures" / folder;
    std::ifstream in(dir / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The committed files beside this header (the application's tests use them too).
inline std::string import_fixture(const std::string& name) { return fixture_file("import", name); }

// Pages and EPUB parts in many encodings, written by iconv (fixtures/charset/make-pages.sh).
inline std::string charset_fixture(const std::string& name) { return fixture_file("charset", name); }

// The text between the first `open` and the `close` after it.
inline std::string text_between(const std::string& s, const std::string& open, const std::string& close) {
    const std::size_t from = s.find(open) + open.size();
    return s.substr(from, s.find(close, from) - from);
}

inline std::vector<std::string> chapter_titles(const core::ImportedDocument& doc) {
    std::vector<std::string> out;
    for (const auto& c : doc.chapters) out.push_back(c.title);
    return out;
}

inline const std::string CONTAINER_XML =
    R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
    R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"
    R"(</rootfiles></container>)";

// An EPUB whose package document is OEBPS/content.opf with this metadata,
// manifest and spine, plus the given files.
inline std::string make_epub(const std::string& metadata, const std::string& manifest, const std::string& spine,
                             std::vector<ZipPart> files) {
    std::vector<ZipPart> parts = {{"mimetype", "application/epub+zip", false},
                                  {"META-INF/container.xml", CONTAINER_XML}};
    parts.push_back({"OEBPS/content.opf",
                     R"(<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" )"
                     R"(version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)" +
                         metadata + "</metadata><manifest>" + manifest + "</manifest><spine>" + spine +
                         "</spine></package>"});
    for (auto& f : files) parts.push_back(std::move(f));
    return make_zip(parts);
}

inline std::string xhtml(const std::string& title, const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>)" +
           title + "</title></head><body>" + body + "</body></html>";
}

}  // namespace kordo::testing
