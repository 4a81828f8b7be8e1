/*
 * Finds the pages of a PDF whose pictures declare more pixels than the picture bound, reading
 * dictionaries alone and decoding no picture. Object streams are unpacked first where the file has
 * them, so that the index covers the objects inside them as well. For each page the nearest
 * resources up the tree go to one checker, which follows forms into their own resources and
 * remembers its verdict on each object, so a picture shared by many pages is judged once.
 */
#include "epub-core/src/import/pdf_page_pictures.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "epub-core/src/import/pdf_fonts.hpp"
#include "epub-core/src/import/pdf_objects.hpp"
#include "epub-core/src/import/pdf_resources.hpp"
#include "epub-core/src/import/picture_decode.hpp"

namespace kordo::core {

namespace {

using pdf::PdfValue;
using VKind = PdfValue::Kind;

// Forms inside forms deeper than this are not followed (a renderer stops
// sooner), and one file's pages look at no more resource entries than this.
constexpr int MAX_FORM_DEPTH = 12;
constexpr std::size_t MAX_ENTRIES_LOOKED_AT = 1u << 18;
// Bounds the climb from a page to its ancestors, so a Parent chain that loops back on itself still
// ends.
constexpr int MAX_PARENT_DEPTH = 64;

// The long key wins and the short one is only a fallback. A missing, non-numeric or infinite value
// gives none, and the caller then does not judge the picture.
std::optional<double> dimension(pdf::ObjectIndex& index, const PdfValue& dict, std::string_view key,
                                std::string_view short_key) {
    const PdfValue* v = dict.get(key);
    if (!v) v = dict.get(short_key);
    if (!v) return std::nullopt;
    const PdfValue& n = index.resolve(*v);
    if (!n.is(VKind::Number) || !std::isfinite(n.number)) return std::nullopt;
    return n.number;
}

class PageChecker {
public:
    explicit PageChecker(pdf::ObjectIndex& index) : index_(index) {}

    // Why the resources' pictures must not be drawn; none when they may.
    std::optional<std::string> resources(const PdfValue& res, int depth) {
        if (depth > MAX_FORM_DEPTH || !res.is(VKind::Dict)) return std::nullopt;
        const PdfValue& xobjects = index_.lookup(res, "XObject");
        if (!xobjects.is(VKind::Dict)) return std::nullopt;
        for (const auto& entry : xobjects.entries) {
            if (++looked_at_ > MAX_ENTRIES_LOOKED_AT) return std::nullopt;
            if (!entry.value.is(VKind::Ref)) continue;
            if (auto why = xobject(entry.value.ref, depth)) return why;
        }
        return std::nullopt;
    }

private:
    std::optional<std::string> xobject(std::uint32_t number, int depth) {
        // A known verdict is returned as it stands, whether a reason or none.
        if (auto known = judged_.find(number); known != judged_.end()) return known->second;
        // Entered once: a form that draws itself ends here.
        judged_[number] = std::nullopt;
        std::optional<std::string> why;
        const PdfValue dict = index_.object(number);
        const PdfValue& subtype = index_.lookup(dict, "Subtype");
        if (subtype.is(VKind::Name) && subtype.text == "Image") {
            const auto w = dimension(index_, dict, "Width", "W");
            const auto h = dimension(index_, dict, "Height", "H");
            // The product is taken in doubles, so huge claimed sides cannot wrap round to a small
            // pixel count.
            if (w && h && *w > 0 && *h > 0 && *w * *h > static_cast<double>(MAX_PICTURE_PIXELS)) {
                // Each side is cut to 1e15 for the message, since converting a double beyond the
                // 64-bit range to an integer is undefined.
                why = fmt::format("页面图片声明 {} × {} 像素，超过 1 亿像素的上限", static_cast<std::uint64_t>(std::min(*w, 1e15)),
                                  static_cast<std::uint64_t>(std::min(*h, 1e15)));
            }
        } else if (subtype.is(VKind::Name) && subtype.text == "Form") {
            why = resources(index_.lookup(dict, "Resources"), depth + 1);
        }
        // Replaces the provisional none entered above, so later pages that draw this object get
        // the real reason.
        judged_[number] = why;
        return why;
    }

    pdf::ObjectIndex& index_;
    std::unordered_map<std::uint32_t, std::optional<std::string>> judged_;
    std::size_t looked_at_ = 0;
};

}  // namespace

std::vector<PdfPageRefusal> pdf_refused_pages(std::string_view bytes) {
    std::vector<PdfPageRefusal> out;
    if (!pdf::has_pdf_header(bytes) || pdf::has_encrypt_marker(bytes)) return out;
    std::vector<std::string_view> texts{bytes};
    std::string unpacked;
    std::vector<pdf::UnpackedSection> sections;
    if (bytes.find("/ObjStm") != std::string_view::npos) {
        const auto streams = pdf::scan_pdf_streams(bytes);
        unpacked = pdf::unpack_object_streams(streams, &sections);
        // The view is taken only after `unpacked` has its final content; assigning to the string
        // later would leave it dangling.
        texts.push_back(unpacked);
    }
    pdf::ObjectIndex index(texts, sections);
    const auto tree = pdf::page_tree(index, bytes);
    if (!tree) return out;
    PageChecker checker(index);
    for (std::size_t i = 0; i < tree->size(); ++i) {
        // The page's own resources, else the nearest ancestor's.
        PdfValue node = index.object((*tree)[i]);
        for (int up = 0; up < MAX_PARENT_DEPTH && node.is(VKind::Dict); ++up) {
            if (node.get("Resources")) break;
            node = index.lookup(node, "Parent");
        }
        // The climb ran out of ancestors without meeting any resources, so there is nothing to
        // judge.
        if (!node.is(VKind::Dict)) continue;
        if (auto why = checker.resources(index.lookup(node, "Resources"), 0)) out.push_back({i, std::move(*why)});
    }
    return out;
}

}  // namespace kordo::core
