#pragma once
// Which Unicode text a PDF font's character codes stand for: the ToUnicode
// CMaps of the file, merged and by object number, and for every content
// stream (of a page or of a form) the font behind each of its resource names.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "epub-core/src/import/pdf_cmaps.hpp"
#include "epub-core/src/import/pdf_objects.hpp"
#include "epub-core/src/import/pdf_resources.hpp"

namespace kordo::core::pdf {

struct ToUnicodeMaps {
    std::unordered_map<std::uint32_t, ToUnicodeMap> by_object;
    ToUnicodeMap unified;  // every code of every CMap, the first definition winning
    std::size_t streams = 0;  // how many CMaps went into it
    std::unordered_set<std::uint32_t> unreadable;  // CMap streams whose data could not be read, or that read as no text
    // Composite fonts' embedded encoding CMaps, by object.
    std::unordered_map<std::uint32_t, std::shared_ptr<const CidCMap>> cid_maps;
    // The encodings simple fonts' programs hold, by font program stream: a
    // glyph's text for each code (empty where the program names none).
    std::unordered_map<std::uint32_t, std::vector<std::string>> builtin;
    // For the fonts whose map gives ideograph forms (radicals, compatibility
    // ideographs), the ideograph the font's own cmap draws each with, where
    // that is another than the form's decomposition. Keyed by the fonts of
    // the file's PageFonts, while those are held.
    std::unordered_map<const PdfFont*, FormIdeographs> drawn_forms;
};

// A file's embedded CMaps are parsed up to this many; a CMap builds on
// others (usecmap) only so deep.
inline constexpr std::size_t MAX_EMBEDDED_CMAPS = 4096;
inline constexpr int MAX_USECMAP_CHAIN = 4;

// Every ToUnicode CMap of the file (with what it builds on), and the
// embedded encoding CMaps.
ToUnicodeMaps build_tounicode_maps(std::span<const PdfStream> streams);

// The part of a page that shows, in its default user space: its crop box
// within its media box.
struct PageBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct PageFonts {
    // Content stream object → table, one table shared by the streams of pages
    // with the same resources.
    std::unordered_map<std::uint32_t, std::shared_ptr<const FontCMapTable>> content_fonts;
    FontCMapTable fallback;
    // A page's own content stream → the box of that page (a form's stream,
    // read apart from the matrix that draws it, has none).
    std::unordered_map<std::uint32_t, PageBox> content_box;
    // Per page, its content streams and then the forms it draws (a form only
    // with the first page that draws it).
    std::vector<std::vector<std::uint32_t>> pages;
    // An annotation's appearance stream (a form) → the matrix (a b c d e f)
    // that draws it on its page's rectangle.
    std::unordered_map<std::uint32_t, std::array<double, 6>> appearance_matrix;
    // A form a page's own content draws (not one another form draws): the
    // name the page's resources give it and its own matrix, which tell where
    // the page draws it.
    struct DrawnForm {
        std::string name;
        std::array<double, 6> matrix = {1, 0, 0, 1, 0, 0};
    };
    std::unordered_map<std::uint32_t, DrawnForm> page_forms;
    // Per page (as `pages`), the content a reader draws for the page itself:
    // the values of form fields whose look the file leaves to the reader.
    std::vector<std::string> field_content;
    bool from_tree = false;  // `pages` follow the page tree; else the pages' file order
};

// Runs over the texts in order (the file, then the unpacked object streams) as
// over one text: pages with their inherited resources, the forms they draw,
// and every font, encoding and CMap reference behind them, direct or indirect.
// The pages are those of the page tree in its order when the file has a tree
// (the one the trailer's catalog names; bounded in depth, every node entered
// once), else the page objects in file order.
// The page objects under the document's page tree, in reading order: from the
// catalog the trailer names, else the last catalog of the file (as updates
// add them), else from a /Pages node without a parent. None when no tree is found.
std::optional<std::vector<std::uint32_t>> page_tree(ObjectIndex& index, std::string_view file);

PageFonts resolve_page_fonts(std::span<const std::string_view> texts, std::span<const UnpackedSection> sections = {});

}  // namespace kordo::core::pdf
