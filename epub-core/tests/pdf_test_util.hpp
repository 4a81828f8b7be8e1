#pragma once
// Small PDFs written byte by byte for the PDF reader tests, and the real
// PDFs under tests/fixtures/pdf.

#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kordo::testing {

inline std::string pdf_fixture(const std::string& name) {
    std::ifstream in(std::string(KORDO_TEST_FIXTURES) + "/pdf/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string zlib_compress(std::string_view data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), 9);
    out.resize(size);
    return out;
}

// "N 0 obj\n<body>\nendobj\n"
inline std::string pdf_obj(int number, std::string_view body) {
    return std::to_string(number) + " 0 obj\n" + std::string(body) + "\nendobj\n";
}

// A stream object; `flate` compresses the data and names /FlateDecode.
inline std::string pdf_stream(int number, std::string_view dict_entries, std::string_view data, bool flate = false) {
    const std::string body = flate ? zlib_compress(data) : std::string(data);
    std::string dict = "<< " + std::string(dict_entries) + (flate ? " /Filter /FlateDecode" : "") +
                       " /Length " + std::to_string(body.size()) + " >>";
    return std::to_string(number) + " 0 obj\n" + dict + "\nstream\n" + body + "\nendstream\nendobj\n";
}

// A file of the given objects (no cross-reference table: the reader never reads one).
inline std::string pdf_file(const std::vector<std::string>& objects, std::string_view trailer = "") {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    for (const auto& o : objects) out += o;
    out += "trailer\n<< " + std::string(trailer) + " >>\n%%EOF\n";
    return out;
}

// A ToUnicode CMap with the given bfchar lines ("<01> <4E00>").
inline std::string cmap_text(const std::vector<std::string>& chars, const std::vector<std::string>& ranges = {}) {
    std::string out = "/CIDInit /ProcSet findresource begin\nbegincmap\n";
    if (!chars.empty()) {
        out += std::to_string(chars.size()) + " beginbfchar\n";
        for (const auto& c : chars) out += c + "\n";
        out += "endbfchar\n";
    }
    if (!ranges.empty()) {
        out += std::to_string(ranges.size()) + " beginbfrange\n";
        for (const auto& r : ranges) out += r + "\n";
        out += "endbfrange\n";
    }
    out += "endcmap\n";
    return out;
}

// One page per text: each a content stream showing the lines with "Td" steps
// of 14 points, literal strings in UTF-8.
inline std::string text_pdf(const std::vector<std::vector<std::string>>& pages, std::string_view info = "") {
    std::vector<std::string> objects;
    int n = 10;
    for (const auto& lines : pages) {
        std::string content = "BT /F1 12 Tf 72 720 Td\n";
        for (const auto& line : lines) {
            std::string escaped;
            for (char c : line) {
                if (c == '(' || c == ')' || c == '\\') escaped.push_back('\\');
                escaped.push_back(c);
            }
            content += "(" + escaped + ") Tj 0 -14 Td\n";
        }
        content += "ET\n";
        objects.push_back(pdf_obj(n, "<< /Type /Page /MediaBox [0 0 595 842] /Contents " + std::to_string(n + 1) +
                                         " 0 R >>"));
        objects.push_back(pdf_stream(n + 1, "", content, true));
        n += 2;
    }
    if (!info.empty()) objects.push_back(pdf_obj(2, info));
    return pdf_file(objects, info.empty() ? "" : "/Info 2 0 R");
}

}  // namespace kordo::testing
