#pragma once
// Hostile pictures for the tests and benchmarks of the picture check, each
// made from a picture another tool wrote (fixtures/pictures, see its
// make-fixtures.sh): SVG that would run, load or expand, a progressive JPEG
// repeating its last scan, a TIFF, and an AVIF whose size box lies.
// Needs KORDO_SOURCE_DIR.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kordo::testing {

inline std::string picture_fixture(const std::string& name) {
    std::ifstream in(std::string(KORDO_SOURCE_DIR) + "/epub-core/tests/fixtures/pictures/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first page of a PDF fixture as MuPDF writes it in SVG (mutool, from
// Debian's mupdf-tools): glyphs as paths used by reference, clipping, groups
// and the text of each glyph; empty when mutool fails.
inline std::string mupdf_svg() {
    const std::string stem = (std::filesystem::temp_directory_path() / "kordo-mupdf-").string() + std::to_string(::getpid());
    const std::string command = "mutool convert -F svg -o '" + stem + "-%d.svg' '" + std::string(KORDO_SOURCE_DIR) +
                                "/epub-core/tests/fixtures/pdf/libreoffice-cjk.pdf' 1 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(stem + "-1.svg", std::ios::binary);
    std::string svg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(stem + "-1.svg");
    return svg;
}

// The scans of a progressive JPEG, then its last scan `times` times over, then the end.
inline std::string repeat_last_scan(const std::string& jpeg, std::size_t times) {
    const std::size_t last = jpeg.rfind("\xFF\xDA");
    const std::size_t end = jpeg.rfind("\xFF\xD9");
    std::string out = jpeg.substr(0, end);
    const std::string scan = jpeg.substr(last, end - last);
    for (std::size_t i = 1; i < times; ++i) out += scan;
    return out + "\xFF\xD9";
}

// The AVIF with its first size box ("ispe") claiming w × h.
inline std::string with_extent(std::string avif, std::uint32_t w, std::uint32_t h) {
    const std::size_t ispe = avif.find("ispe");
    const auto be = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    avif.replace(ispe + 8, 8, be(w) + be(h));
    return avif;
}

inline const std::string SVG_OPEN = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink")";

// Nine levels of entities, each ten of the one below.
inline std::string svg_entity_bomb() {
    std::string bomb = "<!DOCTYPE svg [<!ENTITY a0 \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        bomb += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) bomb += "&a" + std::to_string(i - 1) + ";";
        bomb += "\">";
    }
    return bomb + "]>" + SVG_OPEN + "><text>&a9;</text></svg>";
}

struct HostilePicture {
    std::string name;  // a file name with the extension the picture claims
    std::string bytes;
    bool kept_safe;  // an SVG that stays once made harmless; every other one is refused
};

// What the harmful SVG may never carry once it is kept.
inline const std::vector<std::string> SVG_HARM = {"script", "onload", "javascript", "file:", "foreignObject",
                                                  "iframe", "https:", "ENTITY", "evil.example"};

inline std::vector<HostilePicture> hostile_pictures() {
    return {
        {"harm.svg",
         SVG_OPEN + R"~( onload="alert(1)"><script>alert(2)</script><rect width="4" height="3" fill="red"/>)~"
                    R"~(<a xlink:href="javascript:alert(3)"><text>图</text></a>)~"
                    R"~(<image href="file:///etc/passwd" width="1" height="1"/>)~"
                    R"~(<image xlink:href="https://example.org/x.png" width="1" height="1"/>)~"
                    R"~(<foreignObject><iframe xmlns="http://www.w3.org/1999/xhtml" src="https://x"/></foreignObject>)~"
                    "</svg>",
         true},
        // Styles that would load pictures from elsewhere, under a root
        // named by a prefix, and a link to elsewhere around a shape.
        {"styles.svg",
         R"~(<s:svg xmlns:s="http://www.w3.org/2000/svg" xmlns:l="http://www.w3.org/1999/xlink" width="4" height="3">)~"
         R"~(<s:style>rect{fill:red;background:image-set("http://evil.example/a.png" 1x)}</s:style>)~"
         R"~(<s:rect width="4" height="3" style="mask:-webkit-image-set(url(http://evil.example/m.png) 1x);)~"
         R"~(cursor:url(http://evil.example/c.cur),auto;fill:cross-fade(url(http://evil.example/a.png),red 50%)")~"
         R"~( mask="image(http://evil.example/i.png)" cursor="url(//evil.example/c.cur),auto"/>)~"
         R"~(<s:a l:href="http://evil.example/"><s:text x="0" y="3">图</s:text></s:a>)~"
         // Strings a line break ends early (CSS reads what follows as
         // declarations), one holding an escaped one, and an escape spelling url(.
         R"~(<s:rect style='font-family:"x&#10;;mask-image:url(http://evil.example/n.png);cursor:url(http://evil.example/n.cur)"' width="1" height="1"/>)~"
         R"~(<s:rect style='font-family:"x&#13;;mask-image:url(http://evil.example/r.png)"' width="1" height="1"/>)~"
         R"~(<s:rect style='font-family:"x\a;mask-image:url(http://evil.example/a.png)"' width="1" height="1"/>)~"
         R"~(<s:rect style="fill:\75 rl(http://evil.example/u.png)" width="1" height="1"/></s:svg>)~",
         true},
        {"entity.svg", R"(<!DOCTYPE svg [<!ENTITY x SYSTEM "file:///etc/passwd">]>)" + SVG_OPEN + "><text>&x;</text></svg>",
         false},
        {"bomb.svg", svg_entity_bomb(), false},
        {"scans.jpg", repeat_last_scan(picture_fixture("progressive.jpg"), 5000), false},
        {"scan.tiff", picture_fixture("picture.tiff"), false},
        {"lying.avif", with_extent(picture_fixture("small.avif"), 9000, 9000), false},
    };
}

}  // namespace kordo::testing
