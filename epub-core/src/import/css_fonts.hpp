#pragma once
// The font size and weight a book's own style sheets give its elements, read
// from plain rules only (an element name, classes, or both; a style
// attribute): enough to tell a paragraph set large and bold as a heading from
// the body text around it. Other selectors are passed over.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kordo::core {

struct CssFontSize {
    enum class Unit { Pt, Em, Rem };  // Em: a factor of the parent's size (em, %, larger, smaller)
    double value = 0;
    Unit unit = Unit::Pt;
};

struct CssFont {
    std::optional<CssFontSize> size;
    std::optional<bool> bold;
};

// What a list of declarations (a rule's body, a style attribute) says of
// font-size, font-weight and the font shorthand; later ones win.
CssFont css_font_declarations(std::string_view declarations);

class CssFontRules {
public:
    // Adds a style sheet's plain rules after those already added.
    void add_sheet(std::string_view css);
    // What the rules say of an element by its name and class attribute, the
    // more specific and then the later rule winning, and then its own style.
    CssFont element_font(std::string_view name, std::string_view classes, std::string_view style) const;

private:
    struct Rule {
        std::string element;               // empty: any
        std::vector<std::string> classes;  // all required
        CssFont font;
        std::size_t specificity = 0;
        std::size_t order = 0;
    };
    std::vector<Rule> rules_;
    // Rule positions filed by their first class, else their element, else neither.
    std::unordered_map<std::string, std::vector<std::size_t>> by_class_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_element_;
    std::vector<std::size_t> any_;
    mutable std::size_t trials_ = 0;  // rules weighed so far
};

// The size in points an element's text is set in, from its parent's.
double resolve_font_size(const std::optional<CssFontSize>& size, double parent_pt);

// The size of body text when nothing sets one.
inline constexpr double DEFAULT_FONT_PT = 12.0;

}  // namespace kordo::core
