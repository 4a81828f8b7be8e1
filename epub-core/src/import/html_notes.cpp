#include "epub-core/src/import/html_notes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/html_entities.hpp"
#include "epub-core/src/import/archive.hpp"
#include "epub-core/src/import/html_sections.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

constexpr std::size_t NONE = std::string_view::npos;

struct Element {
    std::string name;         // lower case
    std::size_t start = 0;    // its start tag's '<'
    std::size_t open_end = 0;  // just past its start tag
    std::size_t end = NONE;   // just past its end tag (or where it ends unclosed)
    std::size_t parent = NONE;
};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-';
}

bool is_void(std::string_view name) {
    static constexpr std::array<std::string_view, 14> VOID = {"area", "base", "br",   "col",   "embed", "hr",  "img",
                                                              "input", "link", "meta", "param", "source", "track", "wbr"};
    return std::find(VOID.begin(), VOID.end(), name) != VOID.end();
}

// Where a tag that begins at `from` ends (its '>'), quoted values skipped;
// none past a bound (a quote left open would make every tag after it cost
// the rest of the page).
std::size_t tag_end(std::string_view html, std::size_t from) {
    constexpr std::size_t MAX_TAG = 8192;
    char quote = 0;
    for (std::size_t i = from; i < html.size() && i - from < MAX_TAG; ++i) {
        const char c = html[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return NONE;
}

// The elements of serialised markup in document order, each with its extent.
// An end tag closes the nearest open element of its name and those opened
// inside it; one that matches none is passed over.
std::vector<Element> elements_of(std::string_view html) {
    std::vector<Element> out;
    std::vector<std::size_t> open;
    for (std::size_t i = 0; (i = html.find('<', i)) != NONE;) {
        if (html.substr(i, 4) == "<!--") {
            const std::size_t e = html.find("-->", i + 4);
            i = e == NONE ? html.size() : e + 3;
            continue;
        }
        const bool closing = i + 1 < html.size() && html[i + 1] == '/';
        const std::size_t n = i + 1 + (closing ? 1 : 0);
        std::size_t ne = n;
        while (ne < html.size() && is_name_char(html[ne])) ++ne;
        const std::size_t gt = ne == n ? NONE : tag_end(html, ne);
        if (gt == NONE) {
            const std::size_t skip = html.find('>', i + 1);
            if (skip == NONE) break;
            i = skip + 1;
            continue;
        }
        const std::string name = ascii_lower(html.substr(n, ne - n));
        if (closing) {
            // (Looked for near the top only: markup the reader wrote nests
            // as it should, and a crafted page costs no more.)
            const auto near = open.rbegin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(open.size(), 256));
            const auto match = std::find_if(open.rbegin(), near, [&](std::size_t k) { return out[k].name == name; });
            if (match != near) {
                const std::size_t keep = static_cast<std::size_t>(open.rend() - match) - 1;
                for (std::size_t k = open.size(); k-- > keep + 1;) out[open[k]].end = i;
                out[open[keep]].end = gt + 1;
                open.resize(keep);
            }
        } else {
            Element e{name, i, gt + 1, NONE, open.empty() ? NONE : open.back()};
            const bool empty = is_void(name) || html[gt - 1] == '/';
            if (empty) e.end = gt + 1;
            out.push_back(std::move(e));
            if (!empty) open.push_back(out.size() - 1);
        }
        i = gt + 1;
    }
    for (const std::size_t k : open) out[k].end = html.size();
    return out;
}

// The value of a start tag's attribute, entities decoded.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    static const Regex attrs =
        Regex::fixed(R"re((?s)\s([^\s=/>"']+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+)))?)re");
    for (const RegexMatch& m : attrs.find_all(tag).value_or(std::vector<RegexMatch>{})) {
        if (!equals_ignore_ascii_case(m.group(tag, 1).value_or(""), name)) continue;
        return decode_html(m.group(tag, 2).value_or(m.group(tag, 3).value_or(m.group(tag, 4).value_or(""))), true);
    }
    return std::nullopt;
}

// The white-space separated words of an attribute, in lower case.
std::vector<std::string> words_of(std::string_view value) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < value.size()) {
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t' || value[pos] == '\n')) ++pos;
        std::size_t end = pos;
        while (end < value.size() && value[end] != ' ' && value[end] != '\t' && value[end] != '\n') ++end;
        if (end > pos) out.push_back(ascii_lower(value.substr(pos, end - pos)));
        pos = end;
    }
    return out;
}

bool has_token(std::string_view value, std::initializer_list<std::string_view> tokens) {
    for (const std::string& word : words_of(value)) {
        for (const std::string_view t : tokens) {
            if (word == t) return true;
        }
    }
    return false;
}

// What the element's kind attributes say it is.
struct Kind {
    bool note = false;       // one footnote or endnote
    bool notes = false;      // a list or section of them
};

Kind kind_of(std::string_view tag) {
    Kind k;
    if (ascii_lower(tag).find("note") == std::string::npos) return k;  // most tags say nothing of notes
    // (A converter to Kindle formats writes epub:type as type.)
    for (const std::string_view a : {"epub:type", "type", "role", "class"}) {
        const auto v = attribute(tag, a);
        if (!v) continue;
        k.note = k.note || has_token(*v, {"footnote", "endnote", "rearnote", "doc-footnote", "doc-endnote"}) ||
                 (a != "class" && has_token(*v, {"note"}));
        k.notes = k.notes || has_token(*v, {"footnotes", "endnotes", "rearnotes", "doc-footnotes", "doc-endnotes"});
        // Class names writers make up: one that names a list of notes
        // ("footnotes-end-of-document"), or a note ("sdfootnote").
        if (a == "class") {
            for (const std::string& word : words_of(*v)) {
                if (word.starts_with("footnotes") || word.starts_with("endnotes")) {
                    k.notes = true;
                } else if (word.find("footnote") != std::string::npos || word.find("endnote") != std::string::npos) {
                    k.note = true;
                }
            }
        }
    }
    return k;
}

bool holds_notes(std::string_view name) {
    static constexpr std::array<std::string_view, 9> BLOCKS = {"li",      "aside", "div", "section", "p",
                                                               "article", "dd",    "dt",  "blockquote"};
    return std::find(BLOCKS.begin(), BLOCKS.end(), name) != BLOCKS.end();
}

std::optional<long> number_of(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    const std::string_view t = trim(*text);
    long v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || v < -1000000 || v > 1000000) return std::nullopt;
    return v;
}

// Whether an element's name is a heading's (h1 to h6).
bool is_heading_name(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

// Whether a heading stands inside element k (a chapter's wrapper, no note).
bool holds_heading(const std::vector<Element>& elements, std::size_t k) {
    for (std::size_t j = k + 1; j < elements.size() && elements[j].start < elements[k].end; ++j) {
        if (is_heading_name(elements[j].name)) return true;
    }
    return false;
}

struct Note {
    std::size_t element = 0;
    std::size_t home = 0;     // the piece it stands in
    std::size_t cited = NONE;  // the piece that cites it first
    std::size_t container = NONE;  // the notes list or section around it
    std::optional<long> number;    // a list item's number
};

std::size_t piece_of(const std::vector<std::pair<std::size_t, std::size_t>>& pieces, std::size_t at) {
    const auto after = std::upper_bound(pieces.begin(), pieces.end(), at,
                                        [](std::size_t a, const auto& piece) { return a < piece.first; });
    if (after == pieces.begin()) return NONE;
    const auto p = static_cast<std::size_t>(after - pieces.begin()) - 1;
    return at < pieces[p].second ? p : NONE;
}

// Tags that begin or end a block of text (or a line, as br does).
bool is_block_name(std::string_view name) {
    static constexpr std::array<std::string_view, 30> BLOCKS = {
        "p",  "li", "div", "aside", "section", "article", "dd", "dt", "td", "th", "blockquote", "h1", "h2", "h3", "h4",
        "h5", "h6", "br",  "body",  "ul",      "ol",      "dl", "tr", "table", "hr", "nav", "header", "footer",
        "figure", "mbp:pagebreak"};
    return std::find(BLOCKS.begin(), BLOCKS.end(), name) != BLOCKS.end();
}

// The lower-case name of the tag (start or end tag) that begins at `at`.
std::string tag_name_at(std::string_view html, std::size_t at) {
    std::size_t n = at + 1;
    if (n < html.size() && html[n] == '/') ++n;
    std::size_t e = n;
    while (e < html.size() && e - n < 16 && is_name_char(html[e])) ++e;
    return ascii_lower(html.substr(n, e - n));
}

struct MovedNote {
    std::string markup;
    bool item = false;           // a list item
    std::optional<long> number;  // its number in a numbered list
};

// Notes added at the end of a part; numbered list items go in a list that
// goes on with their numbers.
void append_notes(std::string& s, const std::vector<MovedNote>& notes) {
    std::optional<long> next;
    for (const MovedNote& n : notes) {
        if (next && n.number != next) {
            s += "</ol>";
            next.reset();
        }
        if (n.number && !next) s += fmt::format("<ol start=\"{}\">", *n.number);
        if (!n.number && n.item) s += "<ul>";
        s += n.markup;
        if (!n.number && n.item) s += "</ul>";
        next = n.number ? std::optional<long>(*n.number + 1) : std::nullopt;
    }
    if (next) s += "</ol>";
}

}  // namespace

bool has_word(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_char(text, pos);
        if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0x3400 && c <= 0x9FFF)) return true;
    }
    return false;
}

bool link_among_words(std::string_view html, std::size_t start) {
    // Words stand close to a citation; a block's bounds are looked for that
    // far only, and a block longer than that holds words.
    constexpr std::size_t NEAR = 1024;
    const std::string lower = ascii_lower(html.substr(start, NEAR));
    const std::size_t close = lower.find("</a");
    const std::size_t gt = close == NONE ? NONE : lower.find('>', close);
    if (gt == NONE) return true;
    const std::size_t end = start + gt + 1;
    const std::size_t lo = start > NEAR ? start - NEAR : 0;
    std::size_t from = lo;
    for (std::size_t at = start; at > lo;) {
        const std::size_t lt = html.substr(lo, at - lo).rfind('<');
        if (lt == NONE) break;
        if (is_block_name(tag_name_at(html, lo + lt))) {
            const std::size_t tag_close = html.find('>', lo + lt);
            from = tag_close == NONE || tag_close >= start ? start : tag_close + 1;
            break;
        }
        at = lo + lt;
    }
    std::size_t to = std::min(html.size(), end + NEAR);
    for (std::size_t at = end; at < to;) {
        const std::size_t lt = html.find('<', at);
        if (lt == NONE || lt >= to) break;
        if (is_block_name(tag_name_at(html, lt))) {
            to = lt;
            break;
        }
        at = lt + 1;
    }
    return has_word(html_to_text(html.substr(from, start - from))) || has_word(html_to_text(html.substr(end, to - end)));
}

std::vector<std::string> pieces_with_their_notes(std::string_view html,
                                                 const std::vector<std::pair<std::size_t, std::size_t>>& pieces) {
    std::vector<std::string> out;
    for (const auto& [start, end] : pieces) out.emplace_back(html.substr(start, end - start));
    if (pieces.size() < 2 || html.find("href") == NONE) return out;

    const std::vector<Element> elements = elements_of(html);
    const auto tag = [&](const Element& e) { return html.substr(e.start, e.open_end - e.start); };
    // The notes: marked as one (or standing in a block with an id that
    // holds nothing else, as some writers wrap them), items of a list marked
    // as a notes list, or asides with an id; no note inside another.
    std::vector<Kind> kinds(elements.size());
    std::vector<long> item_of(elements.size(), 0);  // a list item's place in its list
    std::unordered_map<std::size_t, long> items_before;
    std::vector<std::size_t> containers(elements.size(), NONE);
    std::vector<std::size_t> candidates;
    const auto id_of = [&](std::size_t k) { return attribute(tag(elements[k]), "id").value_or(""); };
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const Element& e = elements[k];
        const std::size_t parent = e.parent;
        if (e.name == "li" && parent != NONE) item_of[k] = items_before[parent]++;
        if (!holds_notes(e.name) && e.name != "ol" && e.name != "ul") continue;
        kinds[k] = kind_of(tag(e));
        for (std::size_t a = parent; a != NONE; a = elements[a].parent) {
            if (kinds[a].notes) {
                containers[k] = a;
                break;
            }
        }
        if (!holds_notes(e.name)) continue;
        const bool marked = kinds[k].note || (e.name == "li" && containers[k] != NONE);
        if ((marked || e.name == "aside") && !id_of(k).empty()) {
            candidates.push_back(k);
        } else if (marked && parent != NONE && holds_notes(elements[parent].name) && !kinds[parent].notes &&
                   !id_of(parent).empty() && !holds_heading(elements, parent)) {
            candidates.push_back(parent);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<Note> notes;
    std::unordered_map<std::string, std::size_t> by_id;  // the ids and names in each note
    std::vector<bool> in_note(elements.size(), false);
    std::size_t covered = 0;  // where the last note taken ends
    for (const std::size_t k : candidates) {
        const Element& e = elements[k];
        if (e.start < covered) continue;
        const std::size_t home = piece_of(pieces, e.start);
        if (home == NONE || e.end > pieces[home].second) continue;
        covered = e.end;
        Note n{k, home, NONE, containers[k], std::nullopt};
        const std::size_t parent = e.parent;
        if (e.name == "li" && parent != NONE && elements[parent].name == "ol") {
            const long number = number_of(attribute(tag(elements[parent]), "start")).value_or(1) + item_of[k];
            n.number = number_of(attribute(tag(e), "value")).value_or(number);
        }
        for (std::size_t j = k; j < elements.size() && elements[j].start < e.end; ++j) {
            in_note[j] = true;
            for (const std::string_view a : {"id", "name"}) {
                const auto v = attribute(tag(elements[j]), a);
                if (v && !v->empty()) by_id.emplace(*v, notes.size());
            }
        }
        notes.push_back(n);
    }
    if (notes.empty()) return out;

    // The first citation of each note outside the notes.
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const Element& e = elements[k];
        if (e.name != "a" || in_note[k]) continue;
        const auto href = attribute(tag(e), "href");
        if (!href) continue;
        const std::size_t hash = href->find('#');
        if (hash == std::string::npos) continue;
        const auto it = by_id.find(href->substr(hash + 1));
        // (A contents list's entry for a note does not cite it.)
        if (it == by_id.end() || notes[it->second].cited != NONE || !link_among_words(html, e.start)) continue;
        notes[it->second].cited = piece_of(pieces, e.start);
    }

    // What leaves each piece, and what each piece gains at its end, in order.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> removed(pieces.size());
    std::vector<std::vector<const Note*>> gained(pieces.size());
    std::map<std::size_t, std::pair<std::size_t, std::size_t>> left;  // by container: notes in it, notes moved
    for (const Note& n : notes) {
        if (n.container != NONE) ++left[n.container].first;
        if (n.cited == NONE || n.cited == n.home) continue;
        const Element& e = elements[n.element];
        removed[n.home].emplace_back(e.start, e.end);
        gained[n.cited].push_back(&n);
        if (n.container != NONE) ++left[n.container].second;
    }
    // A notes list or section all of whose notes moved, with nothing else
    // to show, goes too.
    for (const auto& [c, counts] : left) {
        const Element& e = elements[c];
        const std::size_t home = piece_of(pieces, e.start);
        if (counts.first != counts.second || home == NONE || e.end > pieces[home].second) continue;
        std::string rest;
        std::size_t from = e.start;
        for (const auto& [s, t] : removed[home]) {
            if (s < e.start || t > e.end) continue;
            rest.append(html.substr(from, s - from));
            from = t;
        }
        rest.append(html.substr(from, e.end - from));
        if (!shows_nothing(rest)) continue;
        auto& r = removed[home];
        r.erase(std::remove_if(r.begin(), r.end(), [&](const auto& x) { return x.first >= e.start && x.second <= e.end; }),
                r.end());
        r.emplace_back(e.start, e.end);
    }
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (removed[p].empty() && gained[p].empty()) continue;
        auto& r = removed[p];
        std::sort(r.begin(), r.end());
        std::string s;
        std::size_t from = pieces[p].first;
        for (const auto& [a, b] : r) {
            if (a < from) continue;
            s.append(html.substr(from, a - from));
            from = b;
        }
        s.append(html.substr(from, pieces[p].second - from));
        std::vector<MovedNote> moved;
        for (const Note* n : gained[p]) {
            const Element& e = elements[n->element];
            moved.push_back({std::string(html.substr(e.start, e.end - e.start)), e.name == "li", n->number});
        }
        append_notes(s, moved);
        out[p] = std::move(s);
    }
    return out;
}

namespace {

// The page of a part that the markup at `at` was read from.
const std::string& page_at(const NotedPart& part, std::size_t at) {
    static const std::string none;
    const auto after = std::upper_bound(part.pages.begin(), part.pages.end(), at,
                                        [](std::size_t a, const auto& page) { return a < page.first; });
    return after == part.pages.begin() ? none : std::prev(after)->second;
}

// Where a link leads, as "page#id"; none for a link without a fragment or
// one that leaves the book.
std::optional<std::string> link_place(std::string_view page, std::string_view href) {
    const std::size_t hash = href.find('#');
    if (hash == std::string_view::npos || hash + 1 == href.size()) return std::nullopt;
    const std::string_view file = href.substr(0, hash);
    const std::size_t colon = file.find(':');
    if (colon != std::string_view::npos && file.substr(0, colon).find('/') == std::string_view::npos) return std::nullopt;
    const std::string path =
        file.empty() ? std::string(page) : resolve_archive_href(archive_parent_dir(page), percent_decode(file));
    return percent_decode(path) + "#" + percent_decode(href.substr(hash + 1));
}

// A start tag with its href made `href`.
std::string with_href(std::string_view tag, std::string_view href) {
    static const Regex attr = Regex::fixed(R"re((?is)(\shref\s*=\s*)(?:"[^"]*"|'[^']*'|[^\s>"']+))re");
    const auto m = attr.find(tag).value_or(std::nullopt);
    if (!m) return std::string(tag);
    return fmt::format("{}{}\"{}\"{}", tag.substr(0, m->start), m->group(tag, 1).value_or(" href="),
                       escape_xml(href), tag.substr(m->end));
}

// Whether markup shows nothing but its headings.
bool only_headings(std::string_view html) {
    std::string rest;
    std::size_t from = 0;
    for (const HtmlHeading& h : html_headings(html)) {
        if (h.start < from) continue;
        rest.append(html.substr(from, h.start - from));
        from = h.end;
    }
    rest.append(html.substr(from));
    return shows_nothing(rest);
}

// The markup of [from, to) with the tags that start at the keys of `tags`
// written as their values.
std::string copied(std::string_view html, std::size_t from, std::size_t to,
                   const std::map<std::size_t, std::pair<std::size_t, std::string>>& tags) {
    std::string out;
    for (auto it = tags.lower_bound(from); it != tags.end() && it->first < to; ++it) {
        if (it->second.first > to) break;
        out.append(html.substr(from, it->first - from));
        out += it->second.second;
        from = it->second.first;
    }
    out.append(html.substr(from, to - from));
    return out;
}

}  // namespace

std::vector<bool> move_notes_to_citing_parts(std::vector<NotedPart>& parts) {
    std::vector<bool> lost(parts.size(), false);
    if (parts.size() < 2) return lost;
    struct Place {
        std::size_t part = 0;
        std::size_t at = 0;  // its start tag's '<'
    };
    struct Citation {
        std::size_t part = 0;
        std::size_t start = 0;  // the link's start tag
        std::size_t end = 0;
        std::string target;  // "page#id"
    };
    // The places ids name, and the links between parts that stand among
    // words, a part at a time (a book's whole markup is parsed once, not
    // held parsed).
    std::unordered_map<std::string, Place> places;
    std::vector<std::unordered_map<std::string, std::size_t>> ids_in(parts.size());  // bare ids, for clashes
    std::vector<Citation> links;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const std::string_view html = parts[p].html;
        if (html.find(" id") == NONE && html.find(" name") == NONE && html.find("href") == NONE) continue;
        for (const Element& e : elements_of(html)) {
            const std::string_view tag = html.substr(e.start, e.open_end - e.start);
            for (const std::string_view a : {"id", "name"}) {
                const auto v = attribute(tag, a);
                if (!v || v->empty()) continue;
                places.try_emplace(percent_decode(page_at(parts[p], e.start)) + "#" + *v, Place{p, e.start});
                ids_in[p].try_emplace(*v, e.start);
            }
            if (e.name != "a") continue;
            const auto href = attribute(tag, "href");
            if (!href) continue;
            if (auto place = link_place(page_at(parts[p], e.start), *href)) {
                links.push_back({p, e.start, e.open_end, std::move(*place)});
            }
        }
    }
    // Each note cited from another part, by its first citation there.
    std::unordered_map<std::string, std::size_t> first_citation;
    std::vector<std::size_t> citations;
    for (std::size_t k = 0; k < links.size(); ++k) {
        const auto it = places.find(links[k].target);
        if (it == places.end() || it->second.part == links[k].part || first_citation.contains(links[k].target)) continue;
        if (!link_among_words(parts[links[k].part].html, links[k].start)) continue;
        first_citation.emplace(links[k].target, k);
        citations.push_back(k);
    }
    if (citations.empty()) return lost;
    std::vector<std::vector<std::size_t>> cited_in(parts.size());  // by the part the note stands in
    for (const std::size_t k : citations) cited_in[places.at(links[k].target).part].push_back(k);

    struct Move {
        std::size_t from = 0;  // the part the note stands in
        std::size_t start = 0, end = 0;
        bool item = false;
        std::optional<long> number;
    };
    std::vector<std::vector<Move>> gained(parts.size());
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> removed(parts.size());
    std::vector<std::map<std::size_t, std::pair<std::size_t, std::string>>> retagged(parts.size());
    for (std::size_t q = 0; q < parts.size(); ++q) {
        if (cited_in[q].empty()) continue;
        const std::string_view html = parts[q].html;
        const std::vector<Element> elements = elements_of(html);
        std::unordered_map<std::size_t, std::size_t> by_start;
        for (std::size_t k = 0; k < elements.size(); ++k) by_start.emplace(elements[k].start, k);
        // The links of this part (`links` is in the parts' order).
        const auto by_part = [](const Citation& c, std::size_t part) { return c.part < part; };
        const auto first_link = std::lower_bound(links.begin(), links.end(), q, by_part);
        const auto end_link = std::lower_bound(first_link, links.end(), q + 1, by_part);
        std::vector<std::size_t> targets;  // the starts of notes cited in this part
        for (const std::size_t k : cited_in[q]) targets.push_back(places.at(links[k].target).at);
        std::sort(targets.begin(), targets.end());
        std::vector<std::pair<std::size_t, std::size_t>> taken;
        for (const std::size_t k : cited_in[q]) {
            const Citation& cite = links[k];
            const auto t = by_start.find(places.at(cite.target).at);
            if (t == by_start.end()) continue;
            // The note: the block the target is, or the one it opens.
            std::size_t n = t->second;
            while (n != NONE && !(holds_notes(elements[n].name) || elements[n].name == "dl")) n = elements[n].parent;
            if (n == NONE || holds_heading(elements, n)) continue;
            const Element& note = elements[n];
            if (n != t->second && has_word(html_to_text(html.substr(note.open_end, elements[t->second].start - note.open_end)))) {
                continue;
            }
            const auto targets_within = [&](std::size_t from, std::size_t to) {
                const auto lo = std::upper_bound(targets.begin(), targets.end(), from);
                return std::any_of(lo, targets.end(), [&](std::size_t at) { return at < to && at != elements[t->second].start; });
            };
            // No other note inside.
            if (targets_within(note.start, note.end)) continue;
            // A block that holds only the note's mark and its link back
            // ("[←1]") has the note's words in the blocks after it, up to
            // the next note or heading.
            std::size_t note_end = note.end;
            if (!has_word(html_to_text(html.substr(note.start, note.end - note.start)))) {
                // (Looked for among the elements near it only.)
                for (std::size_t j = n + 1; j < elements.size() && j < n + 4096; ++j) {
                    const Element& next = elements[j];
                    if (next.parent != note.parent || next.start < note_end) continue;
                    if (note.parent != NONE && next.start >= elements[note.parent].end) break;
                    if (is_heading_name(next.name) || holds_heading(elements, j) || targets_within(next.start - 1, next.end)) break;
                    note_end = next.end;
                }
                if (!has_word(html_to_text(html.substr(note.start, note_end - note.start)))) continue;
            }
            // None taken around it.
            if (std::any_of(taken.begin(), taken.end(), [&](const auto& r) { return r.first < note_end && note.start < r.second; })) {
                continue;
            }
            // The way back: a link in the note to a place in the citing part.
            std::vector<const Citation*> back;
            bool elsewhere = false;
            for (auto l = first_link; l != end_link; ++l) {
                if (l->start < note.start || l->start >= note_end) continue;
                const auto to = places.find(l->target);
                if (to == places.end()) continue;
                if (to->second.part == cite.part) {
                    back.push_back(&*l);
                } else {
                    elsewhere = true;
                }
            }
            if (back.empty() || elsewhere) continue;
            // Ids the citing part holds already would name two places there.
            bool clash = false;
            for (std::size_t j = n; j < elements.size() && elements[j].start < note_end && !clash; ++j) {
                for (const std::string_view a : {"id", "name"}) {
                    const auto v = attribute(html.substr(elements[j].start, elements[j].open_end - elements[j].start), a);
                    clash = clash || (v && ids_in[cite.part].contains(*v));
                }
            }
            if (clash) continue;
            Move m{q, note.start, note_end, note.name == "li", std::nullopt};
            if (m.item && note.parent != NONE && elements[note.parent].name == "ol") {
                const Element& list = elements[note.parent];
                long number = number_of(attribute(html.substr(list.start, list.open_end - list.start), "start")).value_or(1);
                for (std::size_t j = note.parent + 1; j < n; ++j) {
                    if (elements[j].parent == note.parent && elements[j].name == "li") ++number;
                }
                m.number = number_of(attribute(html.substr(note.start, note.open_end - note.start), "value")).value_or(number);
            }
            taken.emplace_back(note.start, note_end);
            removed[q].emplace_back(note.start, note_end);
            gained[cite.part].push_back(std::move(m));
            const std::string_view cite_html = parts[cite.part].html;
            const std::size_t hash = cite.target.find('#');
            retagged[cite.part][cite.start] = {cite.end, with_href(cite_html.substr(cite.start, cite.end - cite.start),
                                                                   cite.target.substr(hash))};
            for (const Citation* l : back) {
                retagged[q][l->start] = {l->end, with_href(html.substr(l->start, l->end - l->start),
                                                           l->target.substr(l->target.find('#')))};
            }
        }
    }
    // Each part anew: without the notes that left it, with those it gained.
    std::vector<std::string> rewritten(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (removed[p].empty() && gained[p].empty() && retagged[p].empty()) continue;
        const std::string_view html = parts[p].html;
        auto& r = removed[p];
        std::sort(r.begin(), r.end());
        std::string s;
        std::size_t from = 0;
        for (const auto& [a, b] : r) {
            s += copied(html, from, a, retagged[p]);
            from = b;
        }
        s += copied(html, from, html.size(), retagged[p]);
        std::vector<MovedNote> notes;
        for (const Move& m : gained[p]) {
            notes.push_back({copied(parts[m.from].html, m.start, m.end, retagged[m.from]), m.item, m.number});
        }
        append_notes(s, notes);
        rewritten[p] = std::move(s);
    }
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (removed[p].empty() && gained[p].empty() && retagged[p].empty()) continue;
        parts[p].html = std::move(rewritten[p]);
        lost[p] = !removed[p].empty();
    }
    return lost;
}

void notes_to_citing_chapters(std::vector<ImportedChapter>& chapters,
                              std::vector<std::vector<std::pair<std::size_t, std::string>>> sources) {
    if (chapters.size() < 2) return;
    std::vector<NotedPart> parts;
    parts.reserve(chapters.size());
    for (std::size_t k = 0; k < chapters.size(); ++k) {
        auto pages = k < sources.size() ? std::move(sources[k]) : std::vector<std::pair<std::size_t, std::string>>{{0, ""}};
        parts.push_back({std::move(chapters[k].html), std::move(pages)});
    }
    const std::vector<bool> lost = move_notes_to_citing_parts(parts);
    std::unordered_set<std::string> parents;
    for (const ImportedChapter& c : chapters) {
        if (c.parent_key) parents.insert(*c.parent_key);
    }
    std::vector<ImportedChapter> kept;
    kept.reserve(chapters.size());
    for (std::size_t k = 0; k < chapters.size(); ++k) {
        const bool parent = parents.contains(chapters[k].key) ||
                            (k + 1 < chapters.size() && chapters[k + 1].level > chapters[k].level);
        if (lost[k] && !parent && only_headings(parts[k].html)) continue;
        chapters[k].html = std::move(parts[k].html);
        kept.push_back(std::move(chapters[k]));
    }
    chapters = std::move(kept);
}

}  // namespace kordo::core
