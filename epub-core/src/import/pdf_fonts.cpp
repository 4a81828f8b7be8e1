#include "epub-core/src/import/pdf_fonts.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace kordo::core::pdf {

namespace {

constexpr int MAX_PARENTS = 32;
constexpr int MAX_FORM_DEPTH = 8;
constexpr int MAX_TREE_DEPTH = 64;
// A page's annotations read, at most; a field's value read, at most (bytes),
// and the content made for the fields of all pages (one value may serve many
// widgets); how far up a field's entries are inherited.
constexpr std::size_t MAX_ANNOTATIONS = 1024;
constexpr std::size_t MAX_FIELD_VALUE = 16384;
constexpr std::size_t MAX_FIELD_CONTENT = 4u << 20;
constexpr int MAX_FIELD_PARENTS = 16;
// Annotation flags: hidden, and not for viewing.
constexpr std::int64_t HIDDEN_ANNOTATION = 2, NOT_VIEWED_ANNOTATION = 32;
// Field flags: a multi-line or password text field, a choice field that is a combo box.
constexpr std::int64_t MULTI_LINE_FIELD = 1 << 12, PASSWORD_FIELD = 1 << 13, COMBO_FIELD = 1 << 17;

// A box of two corners given in any order, as the lower left and the upper right.
PageBox ordered_box(const double (&v)[4]) {
    return PageBox{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
}

// The first `n` numbers of an array; false when it holds fewer or others.
bool numbers_of(ObjectIndex& index, const PdfValue& array, std::size_t n, double* out) {
    if (!array.is(PdfValue::Kind::Array) || array.items.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const PdfValue& v = index.resolve(array.items[i]);
        if (!v.is(PdfValue::Kind::Number) || !std::isfinite(v.number) || std::fabs(v.number) > 1e7) return false;
        out[i] = v.number;
    }
    return true;
}

struct FontResolver {
    ObjectIndex& index;
    PageFonts& out;
    std::unordered_map<std::uint32_t, std::shared_ptr<const PdfFont>> fonts_by_object;
    // The tables already made, by the font references they hold.
    std::unordered_map<std::string, std::shared_ptr<const FontCMapTable>> tables;
    std::unordered_map<std::uint32_t, bool> forms_seen;
    // The form asks the reader to make its fields' looks (NeedAppearances).
    bool reader_draws_fields = false;
    // The content `page` made for the fields of the page it read last, and
    // how much more may be made.
    std::string fields;
    std::size_t field_room = MAX_FIELD_CONTENT;

    FontCMapTable fonts_of(const PdfValue& resources) {
        FontCMapTable table;
        const PdfValue& dict = index.lookup(resources, "Font");
        for (const auto& [name, v] : dict.entries) {
            if (v.is(PdfValue::Kind::Ref)) {
                auto it = fonts_by_object.find(v.ref);
                if (it == fonts_by_object.end()) {
                    it = fonts_by_object.emplace(v.ref, std::make_shared<const PdfFont>(read_font(index, index.resolve(v)))).first;
                }
                table[name] = it->second;
            } else {
                table[name] = std::make_shared<const PdfFont>(read_font(index, v));
            }
        }
        return table;
    }

    // One table for all pages whose fonts are the same references: a book's
    // pages name the same fonts page after page.
    std::shared_ptr<const FontCMapTable> shared_fonts_of(const PdfValue& resources) {
        std::string key;
        for (const auto& [name, v] : index.lookup(resources, "Font").entries) {
            if (!v.is(PdfValue::Kind::Ref)) return std::make_shared<const FontCMapTable>(fonts_of(resources));
            key += std::to_string(name.size()) + ':' + name + '=' + std::to_string(v.ref) + ';';
        }
        std::shared_ptr<const FontCMapTable>& table = tables[key];
        if (!table) table = std::make_shared<const FontCMapTable>(fonts_of(resources));
        return table;
    }

    // The forms a resource dictionary names draw with their own resources, or
    // with those of what draws them when they have none; each form's number
    // goes to `drawn` the first time a page draws it.
    void forms_of(const PdfValue& resources, const FontCMapTable& outer, int depth, std::vector<std::uint32_t>& drawn) {
        if (depth > MAX_FORM_DEPTH) return;
        const PdfValue& xobjects = index.lookup(resources, "XObject");
        for (const auto& [name, v] : xobjects.entries) {
            if (!v.is(PdfValue::Kind::Ref) || forms_seen.contains(v.ref)) continue;
            forms_seen[v.ref] = true;
            const PdfValue& form = index.resolve(v);
            const PdfValue& subtype = index.lookup(form, "Subtype");
            if (!subtype.is(PdfValue::Kind::Name) || subtype.text != "Form") continue;
            const PdfValue& own = index.lookup(form, "Resources");
            FontCMapTable table = own.is(PdfValue::Kind::Dict) ? fonts_of(own) : outer;
            for (const auto& [n, f] : outer) table.try_emplace(n, f);
            drawn.push_back(v.ref);
            if (depth == 0) {
                PageFonts::DrawnForm placed{name, {1, 0, 0, 1, 0, 0}};
                double m[6];
                if (numbers_of(index, index.lookup(form, "Matrix"), 6, m)) std::copy(m, m + 6, placed.matrix.begin());
                out.page_forms[v.ref] = std::move(placed);
            }
            if (own.is(PdfValue::Kind::Dict)) forms_of(own, table, depth + 1, drawn);
            out.content_fonts[v.ref] = std::make_shared<const FontCMapTable>(std::move(table));
        }
    }

    // The page's own value of `key` where it is of `kind`, else the nearest
    // one up the page tree (resources, boxes); null when none is.
    const PdfValue* inherited(const PdfValue& page, std::string_view key, PdfValue::Kind kind) {
        const PdfValue* node = &page;
        for (int k = 0; k < MAX_PARENTS && node->is(PdfValue::Kind::Dict); ++k) {
            const PdfValue& r = index.lookup(*node, key);
            if (r.is(kind)) return &r;
            node = &index.lookup(*node, "Parent");
        }
        return nullptr;
    }

    // A rectangle of the page or inherited from the page tree; none when
    // it does not read as one.
    std::optional<PageBox> inherited_box(const PdfValue& page, std::string_view key) {
        const PdfValue* r = inherited(page, key, PdfValue::Kind::Array);
        if (!r || r->items.size() != 4) return std::nullopt;
        double v[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const PdfValue& n = index.resolve(r->items[i]);
            if (!n.is(PdfValue::Kind::Number) || !std::isfinite(n.number)) return std::nullopt;
            v[i] = n.number;
        }
        return ordered_box(v);
    }

    // What a page shows: its crop box within its media box.
    std::optional<PageBox> visible_box(const PdfValue& page) {
        std::optional<PageBox> box = inherited_box(page, "MediaBox");
        if (!box) return std::nullopt;
        if (const auto crop = inherited_box(page, "CropBox")) {
            box = PageBox{std::max(box->x0, crop->x0), std::max(box->y0, crop->y0), std::min(box->x1, crop->x1),
                          std::min(box->y1, crop->y1)};
        }
        if (!(box->x1 > box->x0 && box->y1 > box->y0)) return std::nullopt;
        return box;
    }

    // The page's content streams, then the forms it draws first.
    std::vector<std::uint32_t> page(const PdfValue& page) {
        std::vector<std::uint32_t> streams;
        const PdfValue* contents = page.get("Contents");
        if (contents && contents->is(PdfValue::Kind::Ref)) {
            const PdfValue& target = index.resolve(*contents);
            if (target.is(PdfValue::Kind::Array)) {
                contents = &target;
            } else {
                streams.push_back(contents->ref);
            }
        }
        if (contents && contents->is(PdfValue::Kind::Array)) {
            for (const PdfValue& c : contents->items) {
                if (c.is(PdfValue::Kind::Ref)) streams.push_back(c.ref);
            }
        }
        const std::size_t own_streams = streams.size();
        if (auto box = visible_box(page)) {
            for (std::size_t k = 0; k < own_streams; ++k) out.content_box.try_emplace(streams[k], *box);
        }
        // Resources are inherited from the page tree when the page has none.
        const PdfValue* resources = inherited(page, "Resources", PdfValue::Kind::Dict);
        if (!resources) {
            annotations(page, FontCMapTable{}, streams);
            return streams;
        }
        const std::shared_ptr<const FontCMapTable> table = shared_fonts_of(*resources);
        for (const auto& [name, f] : *table) out.fallback.try_emplace(name, f);
        forms_of(*resources, *table, 0, streams);
        if (!table->empty()) {
            for (std::size_t k = 0; k < own_streams; ++k) out.content_fonts[streams[k]] = table;
        }
        annotations(page, *table, streams);
        return streams;
    }

    // A field's entry, its own or inherited from the fields above it; null when none has it.
    const PdfValue& field_entry(const PdfValue& widget, std::string_view key) {
        static const PdfValue none;
        const PdfValue* node = &widget;
        for (int k = 0; k < MAX_FIELD_PARENTS && node->is(PdfValue::Kind::Dict); ++k) {
            const PdfValue& v = index.lookup(*node, key);
            if (!v.is(PdfValue::Kind::Null)) return v;
            node = &index.lookup(*node, "Parent");
        }
        return none;
    }

    // The page's annotations as a reader shows them over its content: each
    // one's normal appearance (of the state it is in, where it has several)
    // drawn on its rectangle; a form field, where the file leaves its look to
    // the reader or gives it none, as the value it holds. Hidden annotations,
    // and those not for viewing, show nothing.
    void annotations(const PdfValue& page, const FontCMapTable& outer, std::vector<std::uint32_t>& drawn) {
        fields.clear();
        const PdfValue& list = index.lookup(page, "Annots");
        const std::size_t n = std::min(list.items.size(), MAX_ANNOTATIONS);
        for (std::size_t i = 0; i < n; ++i) {
            const PdfValue& a = index.resolve(list.items[i]);
            if (!a.is(PdfValue::Kind::Dict)) continue;
            const PdfValue& flags = index.lookup(a, "F");
            if (flags.is(PdfValue::Kind::Number) && std::fabs(flags.number) < 1e9 &&
                (static_cast<std::int64_t>(flags.number) & (HIDDEN_ANNOTATION | NOT_VIEWED_ANNOTATION))) {
                continue;
            }
            double r[4];
            if (!numbers_of(index, index.lookup(a, "Rect"), 4, r)) continue;
            const PageBox rect = ordered_box(r);
            // The normal appearance stream, by its object number.
            std::optional<std::uint32_t> stream;
            // The stream, or a dictionary of one stream for each state (given in place or by reference).
            const PdfValue* states = nullptr;
            if (const PdfValue* normal = index.lookup(a, "AP").get("N"); normal && normal->is(PdfValue::Kind::Ref)) {
                const PdfValue& target = index.resolve(*normal);
                if (target.get("BBox")) {
                    stream = normal->ref;
                } else {
                    states = &target;
                }
            } else if (normal && normal->is(PdfValue::Kind::Dict)) {
                states = normal;
            }
            if (const PdfValue& state = index.lookup(a, "AS"); states && state.is(PdfValue::Kind::Name)) {
                if (const PdfValue* s = states->get(state.text); s && s->is(PdfValue::Kind::Ref)) stream = s->ref;
            }
            if (field_entry(a, "FT").is(PdfValue::Kind::Name) && (reader_draws_fields || !stream)) {
                field_value(a, rect);
                continue;
            }
            if (stream) appearance(*stream, rect, outer, drawn);
        }
    }

    // A form stream drawn on a rectangle: its box, turned by its matrix,
    // scaled and moved onto the rectangle.
    void appearance(std::uint32_t number, const PageBox& rect, const FontCMapTable& outer,
                    std::vector<std::uint32_t>& drawn) {
        if (forms_seen.contains(number)) return;
        forms_seen[number] = true;
        const PdfValue& form = index.object(number);
        double box[4], m[6] = {1, 0, 0, 1, 0, 0};
        if (!numbers_of(index, index.lookup(form, "BBox"), 4, box)) return;
        if (const PdfValue& given = index.lookup(form, "Matrix"); given.is(PdfValue::Kind::Array)) {
            if (!numbers_of(index, given, 6, m)) return;
        }
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (const auto& [x, y] : {std::pair{box[0], box[1]}, {box[0], box[3]}, {box[2], box[1]}, {box[2], box[3]}}) {
            const double tx = x * m[0] + y * m[2] + m[4], ty = x * m[1] + y * m[3] + m[5];
            x0 = std::min(x0, tx), x1 = std::max(x1, tx), y0 = std::min(y0, ty), y1 = std::max(y1, ty);
        }
        const double sx = x1 > x0 ? (rect.x1 - rect.x0) / (x1 - x0) : 1, sy = y1 > y0 ? (rect.y1 - rect.y0) / (y1 - y0) : 1;
        out.appearance_matrix[number] = {m[0] * sx, m[1] * sy, m[2] * sx, m[3] * sy, m[4] * sx + rect.x0 - x0 * sx,
                                         m[5] * sy + rect.y0 - y0 * sy};
        const PdfValue& own = index.lookup(form, "Resources");
        FontCMapTable table = own.is(PdfValue::Kind::Dict) ? fonts_of(own) : outer;
        for (const auto& [n, f] : outer) table.try_emplace(n, f);
        drawn.push_back(number);
        if (own.is(PdfValue::Kind::Dict)) forms_of(own, table, 1, drawn);
        out.content_fonts[number] = std::make_shared<const FontCMapTable>(std::move(table));
    }

    // The value a text or choice field shows (a list box: every choice), as
    // text in its rectangle, a line of the value to a line: content of no
    // glyphs that stands for the text.
    void field_value(const PdfValue& widget, const PageBox& rect) {
        const PdfValue& type = field_entry(widget, "FT");
        const PdfValue& flag_value = field_entry(widget, "Ff");
        const std::int64_t flags = flag_value.is(PdfValue::Kind::Number) && std::fabs(flag_value.number) < 1e9
                                       ? static_cast<std::int64_t>(flag_value.number)
                                       : 0;
        std::vector<std::string> values;
        auto add = [&](const PdfValue& v) {
            if (v.is(PdfValue::Kind::String)) values.push_back(decode_pdf_string(v.text.substr(0, MAX_FIELD_VALUE)));
        };
        const PdfValue& value = field_entry(widget, "V");
        if (type.text == "Tx") {
            add(value);
            // A password shows a star for each of its characters.
            if (flags & PASSWORD_FIELD && !values.empty()) {
                const auto chars = std::count_if(values[0].begin(), values[0].end(),
                                                 [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
                values[0] = std::string(static_cast<std::size_t>(chars), '*');
            }
        } else if (type.text == "Ch" && (flags & COMBO_FIELD)) {
            add(value.is(PdfValue::Kind::Array) && !value.items.empty() ? index.resolve(value.items[0]) : value);
        } else if (type.text == "Ch") {
            const PdfValue& options = field_entry(widget, "Opt");
            for (std::size_t k = 0; k < std::min(options.items.size(), MAX_ANNOTATIONS); ++k) {
                const PdfValue& o = index.resolve(options.items[k]);
                add(o.is(PdfValue::Kind::Array) && o.items.size() >= 2 ? index.resolve(o.items[1]) : o);
            }
        }
        std::vector<std::string> lines;
        for (const std::string& v : values) {
            std::size_t from = 0;
            for (std::size_t k = 0; k <= v.size(); ++k) {
                if (k < v.size() && v[k] != '\n' && v[k] != '\r') continue;
                if (k > from) lines.push_back(v.substr(from, k - from));
                if (k + 1 < v.size() && v[k] == '\r' && v[k + 1] == '\n') ++k;
                from = k + 1;
            }
        }
        if (lines.empty()) return;
        // The size its appearance string sets, else one the rectangle holds.
        const double height = rect.y1 - rect.y0;
        double size = 0;
        if (const PdfValue& da = field_entry(widget, "DA"); da.is(PdfValue::Kind::String)) {
            if (const std::size_t tf = da.text.rfind("Tf"); tf != std::string::npos) {
                std::size_t end = da.text.find_last_not_of(" \t\r\n", tf == 0 ? 0 : tf - 1);
                std::size_t start = end == std::string::npos ? end : da.text.find_last_of(" \t\r\n", end);
                if (end != std::string::npos) {
                    start = start == std::string::npos ? 0 : start + 1;
                    size = parse_number(std::string_view(da.text).substr(start, end + 1 - start)).value_or(0);
                }
            }
        }
        if (!(size > 0 && size < 1000)) size = std::clamp(height * 0.7, 1.0, 12.0);
        const bool several = lines.size() > 1 || (flags & MULTI_LINE_FIELD);
        double y = several ? rect.y1 - 2 - size : rect.y0 + height / 2 - 0.4 * size;
        for (const std::string& l : lines) {
            if (l.size() * 2 + 96 > field_room) return;
            std::string hex;
            for (unsigned char c : l) hex += fmt::format("{:02X}", c);
            const std::size_t before = fields.size();
            fields += fmt::format("BT /F {:.3f} Tf 1 0 0 1 {:.3f} {:.3f} Tm /Span <</ActualText <{}>>> BDC EMC ET\n", size,
                                  rect.x0 + 2, y, hex);
            field_room -= std::min(field_room, fields.size() - before);
            y -= size * 1.15;
        }
    }
};

// The /Pages of a catalog object.
std::optional<std::uint32_t> catalog_pages(ObjectIndex& index, std::uint32_t catalog) {
    const PdfValue& c = index.object(catalog);
    const PdfValue* pages = c.get("Pages");
    if (!pages || !pages->is(PdfValue::Kind::Ref)) return std::nullopt;
    return pages->ref;
}

// The catalog the file's last trailer (or cross-reference stream) names:
// writers that merge documents leave the catalogs of the parts behind them.
std::optional<std::uint32_t> trailer_root(ObjectIndex& index, std::string_view file) {
    std::size_t end = file.size();
    for (int tries = 0; tries < 16 && end > 0; ++tries) {
        auto at = file.rfind("/Root", end - 1);
        if (at == std::string_view::npos) return std::nullopt;
        end = at;
        if (auto ref = dict_ref(file.substr(at, 64), "/Root")) {
            if (auto pages = catalog_pages(index, *ref)) return pages;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> page_tree(ObjectIndex& index, std::string_view file) {
    const std::optional<std::uint32_t> named = trailer_root(index, file);
    std::optional<std::uint32_t> root = named;
    for (const auto& [number, body] : index.in_order()) {
        if (named) break;
        if (!find_name_value(body, "/Type", "/Catalog")) continue;
        if (auto pages = catalog_pages(index, number)) root = pages;
    }
    if (!root) {
        for (const auto& [number, body] : index.in_order()) {
            if (find_name_value(body, "/Type", "/Pages") && !index.object(number).get("Parent")) {
                root = number;
                break;
            }
        }
    }
    if (!root) return std::nullopt;
    std::vector<std::uint32_t> pages;
    std::unordered_map<std::uint32_t, bool> seen;
    // Depth-first, kids in order; every node is entered once, so a cycle ends.
    std::vector<std::pair<std::uint32_t, int>> stack = {{*root, 0}};
    while (!stack.empty()) {
        const auto [number, depth] = stack.back();
        stack.pop_back();
        if (seen.contains(number)) continue;
        seen[number] = true;
        const PdfValue& node = index.object(number);
        const PdfValue& type = index.lookup(node, "Type");
        const PdfValue& kids = index.lookup(node, "Kids");
        if (type.is(PdfValue::Kind::Name) && type.text == "Page") {
            pages.push_back(number);
            index.forget(number);
        } else if (kids.is(PdfValue::Kind::Array) && depth < MAX_TREE_DEPTH) {
            for (auto it = kids.items.rbegin(); it != kids.items.rend(); ++it) {
                if (it->is(PdfValue::Kind::Ref)) stack.emplace_back(it->ref, depth + 1);
            }
        }
    }
    if (pages.empty()) return std::nullopt;
    return pages;
}

ToUnicodeMaps build_tounicode_maps(std::span<const PdfStream> streams) {
    ToUnicodeMaps out;
    std::size_t budget = MAX_CMAP_CODES;
    std::unordered_map<std::string, std::uint32_t> by_name;  // embedded CMaps by their /CMapName
    std::vector<ToUnicodeMap> unnumbered;
    for (const PdfStream& s : streams) {
        const std::string_view data = s.data;
        if (data.size() < 11) continue;
        if (data.find("begincidrange") != std::string_view::npos || data.find("begincidchar") != std::string_view::npos) {
            // A composite font's encoding CMap (code → CID), by its object.
            if (s.object_number && out.cid_maps.size() < MAX_EMBEDDED_CMAPS) out.cid_maps[*s.object_number] = parse_cid_cmap(data);
            continue;
        }
        if (data.find("beginbfchar") == std::string_view::npos && data.find("beginbfrange") == std::string_view::npos &&
            (data.find("usecmap") == std::string_view::npos || data.find("begincmap") == std::string_view::npos)) {
            continue;
        }
        ToUnicodeMap map = parse_tounicode_cmap(data, budget);
        ++out.streams;
        for (const auto& [code, text] : map) out.unified.try_emplace(code, text);
        if (!s.object_number) continue;
        if (!map.name.empty()) by_name.try_emplace(map.name, *s.object_number);
        out.by_object[*s.object_number] = std::move(map);
    }
    // A CMap that builds on another (embedded, by its name, or predefined)
    // takes the codes it does not define itself from that one, and so on.
    for (auto& [number, map] : out.by_object) {
        std::string uses = map.uses;
        for (int depth = 0; depth < MAX_USECMAP_CHAIN && !uses.empty() && budget > 0; ++depth) {
            const ToUnicodeMap* base = nullptr;
            std::shared_ptr<const ToUnicodeMap> predefined;
            if (auto it = by_name.find(uses); it != by_name.end() && it->second != number) {
                base = &out.by_object.at(it->second);
            } else if ((predefined = predefined_tounicode(uses))) {
                base = predefined.get();
            }
            if (!base) break;
            for (const auto& [code, text] : *base) {
                if (budget == 0) break;
                if (map.try_emplace(code, text).second) --budget;
            }
            if (map.codespace.empty()) map.codespace = base->codespace;
            uses = base->uses == uses ? std::string() : base->uses;
        }
        // The code the map reads as a space, else as a no-break space (a
        // browser's heading that keeps its words together): either is a
        // gap between words, as the reference reader reads them.
        for (const auto& [code, text] : map) {
            if ((text == " " || text == "\t") && (!map.space_code || code < *map.space_code)) map.space_code = code;
        }
        for (const auto& [code, text] : map) {
            if (text == "\u00a0" && (!map.space_code || map.space_no_break) && (!map.space_code || code < *map.space_code)) {
                map.space_code = code;
                map.space_no_break = true;
            }
        }
        // A map that reads every code it lists as no text gives its font no
        // reading: its codes are lost, as those of a map that cannot be read.
        if (map.empty() && map.to_nothing > 0) out.unreadable.insert(number);
    }
    return out;
}

PageFonts resolve_page_fonts(std::span<const std::string_view> texts, std::span<const UnpackedSection> sections) {
    PageFonts out;
    ObjectIndex index(texts, sections);
    FontResolver resolver{index, out, {}, {}, {}, false, {}, MAX_FIELD_CONTENT};
    for (const auto& [number, body] : index.in_order()) {
        if (body.find("/NeedAppearances") == std::string_view::npos) continue;
        const PdfValue& o = index.object(number);
        const PdfValue& form = index.lookup(o, "AcroForm");
        const PdfValue& need = index.lookup(form.is(PdfValue::Kind::Dict) ? form : o, "NeedAppearances");
        resolver.reader_draws_fields = resolver.reader_draws_fields || (need.is(PdfValue::Kind::Bool) && need.number != 0);
    }
    std::unordered_set<std::uint32_t> in_tree;
    if (auto tree = page_tree(index, texts.empty() ? std::string_view() : texts[0])) {
        out.from_tree = true;
        for (std::uint32_t number : *tree) {
            out.pages.push_back(resolver.page(index.object(number)));
            out.field_content.push_back(std::move(resolver.fields));
            index.forget(number);
            in_tree.insert(number);
        }
    }
    // Page objects outside the tree still lend their fonts to their streams,
    // which the reader takes after the tree's pages.
    for (const auto& [number, body] : index.in_order()) {
        if (in_tree.contains(number) || !find_name_value(body, "/Type", "/Page")) continue;
        const PdfValue& page = index.object(number);
        if (!page.is(PdfValue::Kind::Dict)) continue;
        auto streams = resolver.page(page);
        index.forget(number);
        if (!out.from_tree) {
            out.pages.push_back(std::move(streams));
            out.field_content.push_back(std::move(resolver.fields));
        }
    }
    return out;
}

}  // namespace kordo::core::pdf
