#include "epub-core/src/import/pdf_fonts.hpp"

#include <map>
#include <optional>
#include <utility>

#include "epub-core/src/base/unicode.hpp"

namespace kordo::core::pdf {

namespace {

std::string_view trim_pdf_space(std::string_view s) {
    while (!s.empty() && is_pdf_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_pdf_space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view hex) {
    while (hex.size() > 1 && hex.front() == '0') hex.remove_prefix(1);
    if (hex.empty() || hex.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : hex) {
        const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

bool is_scalar(std::uint64_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); }

// One CMap stream's codes; `budget` counts the entries every stream of the file may still store.
ToUnicodeMap parse_cmap(std::string_view data, std::size_t& budget) {
    ToUnicodeMap map;
    const std::string text = to_valid_utf8(data);
    bool chars = false;
    bool ranges = false;
    std::size_t pos = 0;
    while (pos <= text.size() && budget > 0) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string_view line = trim_pdf_space(std::string_view(text).substr(pos, nl - pos));
        pos = nl + 1;
        if (line.ends_with("beginbfchar")) {
            chars = true;
        } else if (line.starts_with("endbfchar")) {
            chars = false;
        } else if (line.ends_with("beginbfrange")) {
            ranges = true;
        } else if (line.starts_with("endbfrange")) {
            ranges = false;
        } else if (chars) {
            const auto t = cmap_hex_tokens(line);
            if (t.size() < 2 || t[1].size() > MAX_DESTINATION_HEX) continue;
            auto code = parse_hex_u32(t[0]);
            auto dest = hex_to_text(t[1]);
            if (!code || !dest || dest->empty()) continue;
            map[*code] = std::move(*dest);
            --budget;
        } else if (ranges) {
            const auto t = cmap_hex_tokens(line);
            if (t.size() < 3) continue;
            auto lo = parse_hex_u32(t[0]);
            auto hi = parse_hex_u32(t[1]);
            auto start = parse_hex_u32(t[2]);
            if (!lo || !hi || !start) continue;
            const std::uint32_t span = *hi < *lo ? 0 : *hi - *lo;
            const std::uint64_t count = std::min<std::uint32_t>(span, MAX_RANGE_CODES - 1) + 1ull;
            for (std::uint64_t k = 0; k < count && budget > 0; ++k) {
                const std::uint64_t code = *lo + k;
                const std::uint64_t value = *start + k;
                if (code > 0xFFFFFFFFull || !is_scalar(value)) continue;
                map[static_cast<std::uint32_t>(code)] = to_utf8(static_cast<char32_t>(value));
                --budget;
            }
        }
        if (nl == text.size()) break;
    }
    return map;
}

using FontList = std::vector<std::pair<std::string, std::uint32_t>>;

// The "/Name N G R" entries of the dictionary that opens at `open`, read from
// at most 1024 bytes up to the first ">>", in the order written.
FontList reference_entries(std::string_view body, std::size_t open) {
    FontList out;
    std::string_view region = body.substr(open + 2, 1024);
    if (auto close = region.find(">>"); close != std::string_view::npos) region = region.substr(0, close);
    const std::string text = to_valid_utf8(region);
    const auto tokens = split_pdf_space(text);
    std::size_t i = 0;
    while (i + 4 <= tokens.size()) {
        if (tokens[i].starts_with('/') && tokens[i + 3].starts_with('R')) {
            if (auto num = parse_u32(tokens[i + 1])) {
                out.emplace_back(std::string(tokens[i].substr(1)), *num);
                i += 4;
                continue;
            }
        }
        ++i;
    }
    return out;
}

// The inline font dictionary after the first "/Font" of an object body:
// resource name → font object.
FontList inline_fonts(std::string_view body) {
    auto font = body.find("/Font");
    if (font == std::string_view::npos) return {};
    auto open = body.find("<<", font);
    if (open == std::string_view::npos) return {};
    return reference_entries(body, open);
}

std::vector<std::uint32_t> content_refs(std::string_view body) {
    std::vector<std::uint32_t> out;
    auto at = body.find("/Contents");
    if (at == std::string_view::npos) return out;
    const std::string raw = to_valid_utf8(body.substr(at + 9, 256));
    std::string_view text = trim_start(raw);
    if (text.starts_with('[')) {
        text.remove_prefix(1);
        if (auto close = text.find(']'); close != std::string_view::npos) text = text.substr(0, close);
        const auto tokens = split_pdf_space(text);
        std::size_t i = 0;
        while (i + 3 <= tokens.size()) {
            if (tokens[i + 2].starts_with('R')) {
                if (auto num = parse_u32(tokens[i])) {
                    out.push_back(*num);
                    i += 3;
                    continue;
                }
            }
            ++i;
        }
    } else {
        const auto tokens = split_pdf_space(text);
        if (tokens.size() >= 3 && tokens[2].starts_with('R')) {
            if (auto num = parse_u32(tokens[0])) out.push_back(*num);
        }
    }
    return out;
}

struct PageRecord {
    std::vector<std::uint32_t> contents;
    std::optional<std::uint32_t> resources;
    FontList fonts;
};

struct ObjectScan {
    std::unordered_map<std::uint32_t, std::uint32_t> font_cmap;  // font object → CMap object
    std::unordered_map<std::uint32_t, FontList> resource_fonts;
    // Font dictionaries written as objects of their own ("/Font 12 0 R"), as
    // most writers do: the objects that point at one, and every object body
    // that opens with a dictionary of references.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> font_dict_refs;  // object → font dictionary
    std::unordered_map<std::uint32_t, FontList> reference_dicts;
    std::vector<PageRecord> pages;
};

// The object header before " obj" at `at`: the number of "N G", else none.
// Only the last 256 bytes are looked at, so a file without line breaks is
// still read in one pass.
std::optional<std::uint32_t> header_number(std::string_view text, std::size_t at) {
    const std::size_t from = at > 256 ? at - 256 : 0;
    std::size_t start = from;
    if (auto br = text.substr(from, at - from).find_last_of("\r\n"); br != std::string_view::npos) {
        start = from + br + 1;
    } else if (from > 0) {
        return std::nullopt;
    }
    const std::string_view head = text.substr(start, at - start);
    if (!is_valid_utf8(head)) return std::nullopt;
    const auto tokens = split_pdf_space(head);
    if (tokens.size() != 2) return std::nullopt;
    return parse_u32(tokens[0]);
}

void scan_objects(std::string_view text, const ToUnicodeMaps& maps, ObjectScan& scan) {
    std::size_t from = 0;
    while (true) {
        auto at = text.find(" obj", from);
        if (at == std::string_view::npos) return;
        auto end = text.find("endobj", at + 4);
        if (end == std::string_view::npos) return;
        from = end + 6;
        auto number = header_number(text, at);
        if (!number) continue;
        std::string_view body = text.substr(at + 4, end - at - 4);
        if (auto s = body.find("stream"); s != std::string_view::npos) body = body.substr(0, s);

        if (auto cmap = dict_ref(body, "/ToUnicode"); cmap && maps.by_object.contains(*cmap)) {
            scan.font_cmap[*number] = *cmap;
        }
        auto fonts = inline_fonts(body);
        const bool is_page = body.find("/Type /Page") != std::string_view::npos ||
                             body.find("/Type/Page") != std::string_view::npos;
        if (!fonts.empty() && !is_page) scan.resource_fonts[*number] = fonts;
        if (fonts.empty() && !is_page) {
            if (auto ref = dict_ref(body, "/Font")) scan.font_dict_refs.emplace_back(*number, *ref);
        }
        if (auto open = body.find_first_not_of(" \t\r\n\f"); open != std::string_view::npos &&
                                                                  body.substr(open, 2) == "<<") {
            auto entries = reference_entries(body, open);
            if (!entries.empty()) scan.reference_dicts[*number] = std::move(entries);
        }
        if (body.find("/Contents") != std::string_view::npos) {
            PageRecord page;
            page.contents = content_refs(body);
            std::optional<std::uint32_t> font_ref;
            if (fonts.empty()) font_ref = dict_ref(body, "/Font");
            page.resources = font_ref ? font_ref : dict_ref(body, "/Resources");
            page.fonts = std::move(fonts);
            scan.pages.push_back(std::move(page));
        }
    }
}

}  // namespace

std::vector<std::string> cmap_hex_tokens(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        auto open = line.find('<', i);
        if (open == std::string_view::npos) break;
        auto close = line.find('>', open + 1);
        if (close == std::string_view::npos) break;
        std::string tok;
        for (char c : line.substr(open + 1, close - open - 1)) {
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) tok.push_back(c);
        }
        if (!tok.empty()) out.push_back(std::move(tok));
        i = close + 1;
    }
    return out;
}

ToUnicodeMaps build_tounicode_maps(std::span<const PdfStream> streams) {
    ToUnicodeMaps out;
    std::size_t budget = MAX_CMAP_CODES;
    for (const PdfStream& s : streams) {
        const std::string_view data = s.data;
        if (data.size() < 11) continue;
        if (data.find("beginbfchar") == std::string_view::npos && data.find("beginbfrange") == std::string_view::npos) {
            continue;
        }
        ToUnicodeMap map = parse_cmap(data, budget);
        for (const auto& [code, text] : map) out.unified.try_emplace(code, text);
        if (s.object_number) out.by_object[*s.object_number] = std::move(map);
    }
    return out;
}

PageFonts resolve_page_fonts(std::span<const std::string_view> texts, const ToUnicodeMaps& maps) {
    PageFonts out;
    if (maps.by_object.empty()) return out;
    ObjectScan scan;
    for (std::string_view text : texts) scan_objects(text, maps, scan);

    // A resource object whose font dictionary is an object of its own reads
    // its fonts from there, as an inline one would give them.
    for (const auto& [object, dict] : scan.font_dict_refs) {
        if (scan.resource_fonts.contains(object)) continue;
        if (auto it = scan.reference_dicts.find(dict); it != scan.reference_dicts.end()) {
            scan.resource_fonts[object] = it->second;
        }
    }

    for (PageRecord& page : scan.pages) {
        if (page.resources) {
            const FontList* shared = nullptr;
            if (auto it = scan.resource_fonts.find(*page.resources); it != scan.resource_fonts.end()) {
                shared = &it->second;
            } else if (auto d = scan.reference_dicts.find(*page.resources); d != scan.reference_dicts.end()) {
                // "/Font 12 0 R" on the page itself names the font dictionary.
                shared = &d->second;
            }
            if (shared) {
                for (const auto& [name, obj] : *shared) {
                    bool have = false;
                    for (const auto& f : page.fonts) have = have || f.first == name;
                    if (!have) page.fonts.emplace_back(name, obj);
                }
            }
        }
        FontCMapTable table;
        for (const auto& [name, obj] : page.fonts) {
            auto it = scan.font_cmap.find(obj);
            if (it == scan.font_cmap.end()) continue;
            out.fallback.try_emplace(name, it->second);
            table[name] = it->second;
        }
        if (table.empty()) continue;
        for (std::uint32_t c : page.contents) out.content_fonts[c] = table;
    }
    return out;
}

}  // namespace kordo::core::pdf
