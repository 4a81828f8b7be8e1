/*
 * Builds WordprocessingML by joining strings and zips it into a .docx held in memory. para and pic
 * write fragments for the body, style and rel write entries for the styles and relationships
 * parts, and make_docx wraps each group in its root element before packing. Arguments are pasted
 * in unescaped, so a text holding < or & must arrive already escaped.
 */
#pragma once
// Word documents built for the tests: a body of paragraphs, styles, picture
// relationships and the parts they name.

#include <string>
#include <vector>

#include "epub-core/tests/zip_test_util.hpp"

namespace kordo::testing {

// Goes on the roots of the document and styles parts, so the fragments below can use w:, r: and a:
// without declaring them.
inline const std::string DOCX_NAMESPACES =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
    R"(xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office")";

// A paragraph of the given style (none when empty) holding the text.
inline std::string para(const std::string& style, const std::string& text, const std::string& extra = "") {
    std::string p = "<w:p>";
    if (!style.empty()) p += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
    // Without xml:space="preserve", Word drops spaces at the ends of a text run.
    if (!text.empty()) p += "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
    // extra lands after the text run but still inside the paragraph, which is where a run from pic
    // belongs.
    return p + extra + "</w:p>";
}
// The argument is a relationship id, not a file name: it has to match the id given to rel for the
// same document.
inline std::string pic(const std::string& rel) {
    return "<w:r><w:drawing><a:blip r:embed=\"" + rel + "\"/></w:drawing></w:r>";
}

// Outline levels count from zero, so "0" marks a top-level heading; when empty, the style carries
// no outline level.
inline std::string style(const std::string& id, const std::string& name, const std::string& outline = "") {
    return "<w:style w:type=\"paragraph\" w:styleId=\"" + id + "\"><w:name w:val=\"" + name + "\"/>" +
           (outline.empty() ? "" : "<w:pPr><w:outlineLvl w:val=\"" + outline + "\"/></w:pPr>") + "</w:style>";
}

inline std::string make_docx(const std::string& body, const std::string& styles = "", const std::string& rels = "",
                             std::vector<ZipPart> more = {}) {
    std::vector<ZipPart> parts = {
        {"word/document.xml", "<w:document " + DOCX_NAMESPACES + "><w:body>" + body + "</w:body></w:document>"},
        {"word/styles.xml", "<w:styles " + DOCX_NAMESPACES + ">" + styles + "</w:styles>"},
        {"word/_rels/document.xml.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + rels +
             "</Relationships>"},
    };
    // Further parts, such as the picture files that rel targets, are added after the three fixed
    // ones and replace none of them.
    for (auto& m : more) parts.push_back(std::move(m));
    return make_zip(parts);
}

inline std::string rel(const std::string& id, const std::string& target) {
    return "<Relationship Id=\"" + id + "\" Type=\"image\" Target=\"" + target + "\"/>";
}

}  // namespace kordo::testing
