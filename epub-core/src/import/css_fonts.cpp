/*
 * Reduces style sheets to font size and weight and works out which of them apply to an element.
 * add_sheet splits a sheet into rules and files each plain selector in one of three indexes;
 * element_font gathers candidates from those indexes, sorts them by strength and lays them over
 * one another, with the style attribute last. Sheets and style attributes share
 * apply_declarations, so both read a declaration alike. Sizes may stay relative until
 * resolve_font_size is given the parent's size. Sheets have to be added in cascade order, because
 * position breaks ties between equally specific rules.
 */
#include "epub-core/src/import/css_fonts.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/css_tokens.hpp"

namespace kordo::core {

namespace {

using Kind = CssToken::Kind;
using Tokens = std::vector<CssToken>;

// A sheet is read up to this many rules; a book's own need far fewer.
constexpr std::size_t MAX_RULES = 20000;
// Rules weighed for elements, all told, before the rules are given up: the
// work a hostile sheet (thousands of rules each element must be tried on)
// can cause stays bounded.
constexpr std::size_t MAX_RULE_TRIALS = std::size_t{50} << 20;

double number_of(const CssToken& t) { return std::strtod(t.number.c_str(), nullptr); }

// Reads one token as a size: "120%" gives 1.2 Em, "16px" gives 16 × 0.75 = 12 Pt. A bare number or
// an unknown unit gives none, which leaves an earlier size in force.
std::optional<CssFontSize> size_of(const CssToken& t) {
    using Unit = CssFontSize::Unit;
    if (t.kind == Kind::Percentage) return CssFontSize{number_of(t) / 100.0, Unit::Em};
    if (t.kind == Kind::Dimension) {
        // Points per unit, all derived from 72 points to the inch; "q" is a quarter of a
        // millimetre, so 101.6 of them make an inch.
        static constexpr std::array<std::pair<std::string_view, double>, 7> points = {{
            {"pt", 1.0}, {"px", 0.75}, {"pc", 12.0}, {"in", 72.0}, {"cm", 72.0 / 2.54}, {"mm", 72.0 / 25.4},
            {"q", 72.0 / 101.6},
        }};
        const std::string unit = ascii_lower(t.value);
        const double v = number_of(t);
        if (unit == "em") return CssFontSize{v, Unit::Em};
        if (unit == "rem") return CssFontSize{v, Unit::Rem};
        for (const auto& [u, f] : points) {
            if (unit == u) return CssFontSize{v * f, Unit::Pt};
        }
        return std::nullopt;
    }
    if (t.kind == Kind::Ident) {
        // The keywords' sizes as browsers set them, "medium" being the body's.
        static constexpr std::array<std::pair<std::string_view, double>, 8> keywords = {{
            {"xx-small", 0.6}, {"x-small", 0.75}, {"small", 8.0 / 9.0}, {"medium", 1.0}, {"large", 1.2},
            {"x-large", 1.5}, {"xx-large", 2.0}, {"xxx-large", 3.0},
        }};
        const std::string k = ascii_lower(t.value);
        // These two scale the parent's size, while the words in the table scale the body size:
        // "large" is 1.2 × 12 = 14.4 points whatever the parent has.
        if (k == "larger") return CssFontSize{1.2, Unit::Em};
        if (k == "smaller") return CssFontSize{1 / 1.2, Unit::Em};
        for (const auto& [name, f] : keywords) {
            if (k == name) return CssFontSize{f, Unit::Rem};
        }
    }
    return std::nullopt;
}

// Weights from 600 up count as bold. "bolder" and "lighter" are settled without the parent's
// weight, and other words, such as "inherit", give none.
std::optional<bool> weight_of(const CssToken& t) {
    if (t.kind == Kind::Number) return number_of(t) >= 600;
    if (t.kind != Kind::Ident) return std::nullopt;
    const std::string k = ascii_lower(t.value);
    if (k == "bold" || k == "bolder") return true;
    if (k == "normal" || k == "lighter") return false;
    return std::nullopt;
}

bool is_space(const CssToken& t) { return t.kind == Kind::Whitespace; }

// The value's tokens without white space and a trailing "!important".
Tokens value_tokens(Tokens::const_iterator from, Tokens::const_iterator to) {
    Tokens out;
    for (auto it = from; it != to; ++it) {
        if (!is_space(*it)) out.push_back(*it);
    }
    // White space is already gone, so "! important" ends in the same two tokens as "!important".
    if (out.size() >= 2 && out[out.size() - 2].kind == Kind::Delim && out[out.size() - 2].value == "!") {
        out.resize(out.size() - 2);
    }
    return out;
}

// `property` must be lower-case. A value that cannot be read changes nothing, so an earlier
// declaration of the same property stands.
void apply_declaration(const std::string& property, const Tokens& value, CssFont& font) {
    if (value.empty()) return;
    if (property == "font-size") {
        if (value.size() == 1) {
            if (auto s = size_of(value[0])) font.size = s;
        }
    } else if (property == "font-weight") {
        if (value.size() == 1) {
            if (auto b = weight_of(value[0])) font.bold = b;
        }
    } else if (property == "font") {
        // [style] [variant] [weight] size[/line-height] family: the shorthand
        // sets a weight it does not name to normal.
        bool bold = false;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Only a percentage or a dimension counts as the size here, not a word. In "italic
            // bold 14px/1.5 serif" the word "bold" sets the weight, "14px" gives 10.5 points, and
            // the return keeps the line height and family from being read. Without a size the font
            // is left untouched, even if a weight was seen.
            if (auto s = size_of(value[i]); s && value[i].kind != Kind::Ident) {
                font.size = s;
                font.bold = bold;
                return;
            }
            if (auto b = weight_of(value[i])) bold = *b;
        }
    }
}

void apply_declarations(Tokens::const_iterator from, Tokens::const_iterator to, CssFont& font) {
    while (from != to) {
        auto end = std::find_if(from, to, [](const CssToken& t) { return t.kind == Kind::Semicolon; });
        auto it = from;
        while (it != end && is_space(*it)) ++it;
        // A piece that does not start with a name followed by a colon is dropped, and reading goes
        // on after its semicolon.
        if (it != end && it->kind == Kind::Ident) {
            const std::string property = ascii_lower(it->value);
            ++it;
            while (it != end && is_space(*it)) ++it;
            if (it != end && it->kind == Kind::Colon) apply_declaration(property, value_tokens(it + 1, end), font);
        }
        // The last declaration may lack a semicolon; stepping past `to` would then leave the
        // range.
        from = end == to ? to : end + 1;
    }
}

// A selector of one compound: an element name and classes, nothing else.
struct Plain {
    // Lower-cased; empty for "*" and for a selector of classes alone. Class names keep their case.
    std::string element;
    std::vector<std::string> classes;
};

// "p.note.big" gives element "p" with classes "note" and "big". "div p", "a:hover" and "#top" give
// none, since after the first name only "." and a class name may follow.
std::optional<Plain> plain_selector(Tokens::const_iterator from, Tokens::const_iterator to) {
    while (from != to && is_space(*from)) ++from;
    while (from != to && is_space(*(to - 1))) --to;
    if (from == to) return std::nullopt;
    Plain p;
    auto it = from;
    if (it->kind == Kind::Ident) {
        p.element = ascii_lower(it->value);
        ++it;
    } else if (it->kind == Kind::Delim && it->value == "*") {
        ++it;
    }
    while (it != to) {
        // The test for the end comes before the next token is read, so a trailing "." is refused
        // without reaching past the range. A name marked after_comment does not count as joined to
        // its dot.
        if (it->kind != Kind::Delim || it->value != "." || it + 1 == to || (it + 1)->kind != Kind::Ident ||
            (it + 1)->after_comment) {
            return std::nullopt;
        }
        p.classes.push_back((it + 1)->value);
        it += 2;
    }
    return p;
}

bool is_class_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The names of a class attribute, each once.
std::vector<std::string_view> class_names(std::string_view classes) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < classes.size()) {
        while (at < classes.size() && is_class_space(classes[at])) ++at;
        std::size_t end = at;
        while (end < classes.size() && !is_class_space(classes[end])) ++end;
        const std::string_view name = classes.substr(at, end - at);
        // Dropping repeats keeps element_font from weighing the same class list twice. The views
        // point into `classes`.
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
        at = end;
    }
    return out;
}

}  // namespace

// Starts from an empty font, so an unset field means the declarations gave no readable value for
// it.
CssFont css_font_declarations(std::string_view declarations) {
    const Tokens tokens = css_tokens(declarations);
    CssFont font;
    apply_declarations(tokens.begin(), tokens.end(), font);
    return font;
}

void CssFontRules::add_sheet(std::string_view css) {
    const Tokens tokens = css_tokens(css);
    auto it = tokens.begin();
    // The limit counts the rules of all sheets added so far and is tested between blocks, not
    // between the selectors of one block.
    while (it != tokens.end() && rules_.size() < MAX_RULES) {
        // A prelude runs to a "{" (a rule) or a ";" (an at-rule without a block).
        auto open = std::find_if(it, tokens.end(), [](const CssToken& t) {
            return t.kind == Kind::OpenCurly || t.kind == Kind::Semicolon;
        });
        if (open == tokens.end()) break;
        if (open->kind == Kind::Semicolon) {
            it = open + 1;
            continue;
        }
        // The block ends at its matching "}"; at-rules' blocks (media,
        // pages, fonts) are passed over whole.
        std::size_t depth = 0;
        // Counting starts on the "{" itself, so depth is at least 1 before a "}" can lower it. For
        // "@media print { p { } }" it runs 1, 2, 1, 0 and stops at the outer brace. An unclosed
        // block runs to the end of the sheet.
        auto close = open;
        for (; close != tokens.end(); ++close) {
            if (close->kind == Kind::OpenCurly) ++depth;
            if (close->kind == Kind::CloseCurly && --depth == 0) break;
        }
        const bool at_rule = std::any_of(it, open, [](const CssToken& t) { return t.kind == Kind::AtKeyword; });
        if (!at_rule) {
            CssFont font;
            apply_declarations(open + 1, close, font);
            // Rules that say nothing of fonts are not stored, so they use up neither the rule
            // limit nor the trials in element_font.
            if (font.size || font.bold) {
                // Each selector of a comma list is judged alone and stored with the same font: in
                // "h1, div > b, .title" only the middle one is dropped.
                for (auto from = it; from < open;) {
                    auto comma =
                        std::find_if(from, open, [](const CssToken& t) { return t.kind == Kind::Comma; });
                    if (auto p = plain_selector(from, comma)) {
                        // A class weighs 10 and an element name 1, so "p.note" is 11 and
                        // "p.note.big" is 21. As a selector has at most one element name, one more
                        // class outweighs it.
                        const std::size_t specificity = p->classes.size() * 10 + (p->element.empty() ? 0 : 1);
                        // Both the rule's position in rules_, which the indexes store, and its
                        // order in the cascade, so it must be taken before the push below.
                        const std::size_t at = rules_.size();
                        if (!p->classes.empty()) {
                            // One class is enough for filing, because a match needs all of them
                            // and so needs this one. The key is copied here, before `p` is moved
                            // from.
                            by_class_[p->classes.front()].push_back(at);
                        } else if (!p->element.empty()) {
                            by_element_[p->element].push_back(at);
                        } else {
                            any_.push_back(at);
                        }
                        rules_.push_back({std::move(p->element), std::move(p->classes), font, specificity, at});
                    }
                    from = comma == open ? open : comma + 1;
                }
            }
        }
        it = close == tokens.end() ? close : close + 1;
    }
}

// `name` is expected in lower case: it is compared exactly with element names that were
// lower-cased when stored. Classes are compared exactly too.
CssFont CssFontRules::element_font(std::string_view name, std::string_view classes, std::string_view style) const {
    // Only the rules filed under the element's name or one of its classes
    // can match: a long sheet costs no more per element than its rules for it.
    const std::vector<std::string_view> names = class_names(classes);
    std::vector<const Rule*> matching;
    auto consider = [&](const std::vector<std::size_t>& indices) {
        // The count runs on across calls on this object. Once it passes the limit, index lists are
        // no longer weighed and later elements get only what their style attribute says. As a
        // const call writes it, calls from several threads on one object need a lock.
        trials_ += indices.size();
        if (trials_ > MAX_RULE_TRIALS) return;
        for (std::size_t i : indices) {
            const Rule& r = rules_[i];
            if (!r.element.empty() && r.element != name) continue;
            if (!std::all_of(r.classes.begin(), r.classes.end(), [&](const std::string& c) {
                    return std::find(names.begin(), names.end(), c) != names.end();
                })) {
                continue;
            }
            // The pointer holds because no rule is added during this call. A rule sits in one
            // index only and the class names are distinct, so it is collected at most once.
            matching.push_back(&r);
        }
    };
    consider(any_);
    if (auto it = by_element_.find(std::string(name)); it != by_element_.end()) consider(it->second);
    for (std::string_view c : names) {
        if (auto it = by_class_.find(std::string(c)); it != by_class_.end()) consider(it->second);
    }
    // Weakest first, so that the loop below lets stronger rules overwrite weaker ones.
    std::stable_sort(matching.begin(), matching.end(), [](const Rule* a, const Rule* b) {
        return std::pair(a->specificity, a->order) < std::pair(b->specificity, b->order);
    });
    CssFont font;
    for (const Rule* r : matching) {
        // Size and weight are laid over separately: with "p { font-size: 10pt }" and ".big {
        // font-weight: bold }", a paragraph of class "big" gets both.
        if (r->font.size) font.size = r->font.size;
        if (r->font.bold) font.bold = r->font.bold;
    }
    if (!style.empty()) {
        const CssFont own = css_font_declarations(style);
        if (own.size) font.size = own.size;
        if (own.bold) font.bold = own.bold;
    }
    return font;
}

double resolve_font_size(const std::optional<CssFontSize>& size, double parent_pt) {
    // With no size, or one of zero or less, the text keeps its parent's size. Otherwise, under a
    // 10 point parent, 1.5 Em gives 15 points and 1.5 Rem gives 18.
    if (!size || size->value <= 0) return parent_pt;
    switch (size->unit) {
        case CssFontSize::Unit::Pt: return size->value;
        case CssFontSize::Unit::Em: return size->value * parent_pt;
        case CssFontSize::Unit::Rem: return size->value * DEFAULT_FONT_PT;
    }
    return parent_pt;
}

}  // namespace kordo::core
