#include "epub-core/src/import/html_notes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <unordered_map>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/html_entities.hpp"
#include "epub-core/src/import/html_sections.hpp"
#include "epub-core/src/text.hpp"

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

// Whether a heading stands inside element k (a chapter's wrapper, no note).
bool holds_heading(const std::vector<Element>& elements, std::size_t k) {
    for (std::size_t j = k + 1; j < elements.size() && elements[j].start < elements[k].end; ++j) {
        const std::string& n = elements[j].name;
        if (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6') return true;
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
        // Numbered list items go in a list that goes on with their numbers.
        std::optional<long> next;
        for (const Note* n : gained[p]) {
            const Element& e = elements[n->element];
            if (next && n->number != next) {
                s += "</ol>";
                next.reset();
            }
            if (n->number && !next) s += fmt::format("<ol start=\"{}\">", *n->number);
            if (!n->number && e.name == "li") s += "<ul>";
            s.append(html.substr(e.start, e.end - e.start));
            if (!n->number && e.name == "li") s += "</ul>";
            next = n->number ? std::optional<long>(*n->number + 1) : std::nullopt;
        }
        if (next) s += "</ol>";
        out[p] = std::move(s);
    }
    return out;
}

}  // namespace kordo::core
