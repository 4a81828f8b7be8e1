#include "epub-core/src/import/html_nesting.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kordo::core {

namespace {

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), name) != set.end();
}

constexpr auto VOID_TAGS = std::to_array<std::string_view>({
    "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
    "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});

// Kept open by the tree builder's list of active formatting elements.
constexpr auto FORMATTING_TAGS = std::to_array<std::string_view>({
    "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});

// Their text holds no tags (in HTML content).
constexpr auto RAW_TEXT_TAGS = std::to_array<std::string_view>({
    "script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"});

// Never nested by the tree builder.
constexpr auto SINGLE_TAGS = std::to_array<std::string_view>({"html", "head", "body", "frameset"});

// An end tag does not reach past these; SVG and MathML integration points
// count in any namespace (more boundaries only make the bound rougher).
constexpr auto SCOPE_TAGS = std::to_array<std::string_view>({
    "applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
    "foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"});

// Where content goes back to HTML inside SVG or MathML.
constexpr auto INTEGRATION_TAGS = std::to_array<std::string_view>({
    "foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"});

// Start tags that leave SVG and MathML: their self-closing slash is ignored.
constexpr auto BREAKOUT_TAGS = std::to_array<std::string_view>({
    "b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed", "h1", "h2",
    "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr", "ol", "p",
    "pre", "ruby", "s", "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u", "ul", "font"});

// Start tags that end an open p.
constexpr auto CLOSES_P = std::to_array<std::string_view>({
    "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl", "fieldset",
    "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p", "section", "summary",
    "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "table", "hr", "xmp", "plaintext",
    "dd", "dt", "li", "search"});

// An end tag of another element does not reach past these.
constexpr auto SPECIAL_TAGS = std::to_array<std::string_view>({
    "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body", "br",
    "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt", "embed",
    "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5",
    "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link",
    "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object", "ol",
    "p", "param", "plaintext", "pre", "script", "section", "select", "source", "style", "summary", "table",
    "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp", "foreignobject", "desc",
    "annotation-xml"});

constexpr auto HEADINGS = std::to_array<std::string_view>({"h1", "h2", "h3", "h4", "h5", "h6"});
constexpr auto CELLS = std::to_array<std::string_view>({"td", "th"});
constexpr auto SECTIONS = std::to_array<std::string_view>({"tbody", "thead", "tfoot"});
constexpr auto RUBY_PARTS = std::to_array<std::string_view>({"rb", "rt", "rp", "rtc"});
constexpr auto DEFINITIONS = std::to_array<std::string_view>({"dd", "dt"});

bool is_special(std::string_view n) { return one_of(n, SPECIAL_TAGS); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Open {
    std::string name;
    bool foreign_content = false;  // its children are SVG or MathML
};

struct Formatting {
    std::string name;
    std::size_t at = 0;     // the size of the element stack when it was opened
    bool detached = false;  // its parent ended first: it is opened again at the next content
};

// Formatting left open when its parent ends is opened again, as a new element,
// before each later piece of content: a page can make the tree builder copy
// thousands of them per paragraph. Beyond a few, they are closed where their
// parent ends.
constexpr std::size_t MAX_DETACHED = 3;

class Scanner {
public:
    Scanner(std::string_view html, std::size_t max_depth, std::size_t max_attributes)
        : h_(html), max_(max_depth), max_attributes_(max_attributes) {}

    HtmlBoundsHit hit() const { return hit_; }

    std::optional<std::string> run() {
        std::size_t i = 0;
        while (i < h_.size()) {
            const std::size_t lt = h_.find('<', i);
            if (lt == std::string_view::npos || lt + 1 >= h_.size()) break;
            const char c = h_[lt + 1];
            std::size_t next;
            if (h_.compare(lt, 4, "<!--") == 0) {
                const std::size_t end = h_.find("-->", lt + 2);
                next = end == std::string_view::npos ? h_.size() : end + 3;
            } else if (c == '!' || c == '?' || (c == '/' && (lt + 2 >= h_.size() || !is_alpha(h_[lt + 2])))) {
                const std::size_t end = h_.find('>', lt + 1);
                next = end == std::string_view::npos ? h_.size() : end + 1;
            } else if (c == '/' || is_alpha(c)) {
                next = tag(lt);
            } else {
                next = lt + 1;
            }
            i = next;
        }
        if (!changed_) return std::nullopt;
        out_.append(h_.substr(copied_));
        return std::move(out_);
    }

private:
    bool foreign() const { return !stack_.empty() && stack_.back().foreign_content; }
    std::size_t depth() const { return stack_.size() + formatting_.size(); }

    void insert(std::size_t at, std::string_view text) {
        if (!changed_) out_.reserve(h_.size());
        changed_ = true;
        out_.append(h_.substr(copied_, at - copied_));
        out_ += text;
        copied_ = at;
    }

    void drop(std::size_t from, std::size_t to) {
        if (!changed_) out_.reserve(h_.size());
        changed_ = true;
        out_.append(h_.substr(copied_, from - copied_));
        copied_ = to;
    }

    // The tag at `lt`; answers where scanning goes on.
    std::size_t tag(std::size_t lt) {
        tag_start_ = lt;
        const bool end_tag = h_[lt + 1] == '/';
        std::size_t p = lt + (end_tag ? 2 : 1);
        std::string name;
        while (p < h_.size() && !is_space(h_[p]) && h_[p] != '/' && h_[p] != '>') name.push_back(lower(h_[p++]));
        // Attributes, with ">" inside quoted values. Those past the tag's
        // allowance are cut out once the tag is handled: [keep_end, attrs_end).
        const std::size_t allowed = attribute_allowance(name, end_tag);
        std::size_t attributes = 0;
        std::size_t keep_end = 0;
        bool self_closing = false;
        for (;;) {
            while (p < h_.size() && is_space(h_[p])) ++p;
            if (p >= h_.size()) return h_.size();  // a tag cut off by the end is dropped by the parser
            if (h_[p] == '>') break;
            if (h_[p] == '/') {
                ++p;
                self_closing = p < h_.size() && h_[p] == '>';
                continue;
            }
            self_closing = false;
            if (attributes++ == allowed) keep_end = p;
            ++p;  // the first character of a name may be anything, "=" included
            while (p < h_.size() && !is_space(h_[p]) && h_[p] != '/' && h_[p] != '>' && h_[p] != '=') ++p;
            while (p < h_.size() && is_space(h_[p])) ++p;
            if (p >= h_.size() || h_[p] != '=') continue;
            ++p;
            while (p < h_.size() && is_space(h_[p])) ++p;
            if (p < h_.size() && (h_[p] == '"' || h_[p] == '\'')) {
                const std::size_t close = h_.find(h_[p], p + 1);
                if (close == std::string_view::npos) return h_.size();
                p = close + 1;
            } else {
                while (p < h_.size() && !is_space(h_[p]) && h_[p] != '>') ++p;
            }
        }
        // Up to the closing ">", the slash of a self-closing tag kept.
        const std::size_t attrs_end = self_closing ? p - 1 : p;
        const std::size_t after = p + 1;
        // An element written self-closed, as XHTML allows (<title/>,
        // <script src=""/>, <a id=""/>, <video src=""/>), is read by the HTML
        // parser as opened: a raw-text one would hold the rest of the page as
        // its text, and one whose content the clean-up drops (object, video,
        // form) would take the text after it along. It is closed where it
        // stands. SVG and MathML elements close themselves.
        const bool closed_here = !end_tag && self_closing && !name.empty() && !foreign() &&
                                 !one_of(name, VOID_TAGS) && !one_of(name, SINGLE_TAGS) && name != "plaintext" &&
                                 name != "svg" && name != "math";
        std::size_t next;
        if (end_tag) {
            end(name);
            next = after;
        } else if (closed_here) {
            if (!stack_.empty()) implied_ends(name);  // as its start tag does
            next = after;
        } else {
            next = start(name, self_closing, lt, after);
        }
        if (attributes > allowed && copied_ <= keep_end) {
            drop(keep_end, std::max(keep_end, attrs_end));
            hit_.attributes = true;
        }
        if (closed_here) insert(after, "</" + name + ">");
        if (!end_tag && (name == "html" || name == "body")) {
            // The tree builder adds each such tag's new attributes to the one
            // element, comparing them with all it already has.
            std::size_t& given = name == "html" ? html_attributes_ : body_attributes_;
            given += std::min(attributes, allowed);
        }
        return next;
    }

    // How many attributes a start tag named `name` may keep.
    std::size_t attribute_allowance(const std::string& name, bool end_tag) const {
        const std::size_t given = end_tag            ? 0
                                  : name == "html" ? html_attributes_
                                  : name == "body" ? body_attributes_
                                                   : 0;
        return max_attributes_ - std::min(max_attributes_, given);
    }

    std::size_t start(const std::string& name, bool self_closing, std::size_t lt, std::size_t after) {
        const bool in_foreign = foreign();
        if (!in_foreign && one_of(name, RAW_TEXT_TAGS)) {
            // Up to the matching end tag, or the rest of the page.
            std::size_t p = after;
            for (;;) {
                p = h_.find("</", p);
                if (p == std::string_view::npos) return h_.size();
                std::size_t k = 0;
                while (k < name.size() && p + 2 + k < h_.size() && lower(h_[p + 2 + k]) == name[k]) ++k;
                if (k == name.size()) return p;
                p += 2;
            }
        }
        if (!in_foreign && name == "plaintext") return h_.size();
        if (one_of(name, VOID_TAGS) || one_of(name, SINGLE_TAGS)) return after;
        if (in_foreign && self_closing && !one_of(name, BREAKOUT_TAGS)) return after;

        if (one_of(name, FORMATTING_TAGS)) {
            // A new link or nobr ends the one still open.
            if (name == "a" || name == "nobr") end_formatting(name);
            if (depth() >= max_) {
                drop(lt, after);
                hit_.nesting = true;
                return after;
            }
            formatting_.push_back({name, stack_.size()});
            return after;
        }

        if (!stack_.empty()) implied_ends(name);
        if (depth() >= max_) {
            drop(lt, after);
            hit_.nesting = true;
            return after;
        }
        bool children_foreign = in_foreign;
        if (name == "svg" || name == "math") {
            children_foreign = true;
        } else if (in_foreign && one_of(name, INTEGRATION_TAGS)) {
            children_foreign = false;
        }
        stack_.push_back({name, children_foreign});
        return after;
    }

    bool top_is(std::string_view n) const { return !stack_.empty() && stack_.back().name == n; }
    template <std::size_t N>
    bool top_in(const std::array<std::string_view, N>& set) const {
        return !stack_.empty() && one_of(stack_.back().name, set);
    }

    // The elements a start tag closes when they are the current one.
    void implied_ends(const std::string& name) {
        if (one_of(name, CLOSES_P) && top_is("p")) pop();
        if (name == "li" && top_is("li")) pop();
        if (one_of(name, DEFINITIONS) && top_in(DEFINITIONS)) pop();
        if ((name == "option" || name == "optgroup") && top_is("option")) pop();
        if (one_of(name, HEADINGS) && top_in(HEADINGS)) pop();
        if (one_of(name, CELLS) || name == "tr" || one_of(name, SECTIONS)) {
            if (top_in(CELLS)) pop();
            if (name != "td" && name != "th" && top_is("tr")) pop();
            if (one_of(name, SECTIONS) && top_in(SECTIONS)) pop();
        }
        if (one_of(name, RUBY_PARTS) && top_in(RUBY_PARTS) &&
            std::any_of(stack_.begin(), stack_.end(), [](const Open& o) { return o.name == "ruby"; })) {
            pop();
        }
    }

    void pop() {
        const std::string& name = stack_.back().name;
        const std::size_t at = stack_.size();
        if (one_of(name, SCOPE_TAGS)) {
            // Closing a cell, caption, object and the like forgets the
            // formatting opened inside it.
            std::erase_if(formatting_, [&](const Formatting& f) { return f.at >= at; });
        } else {
            std::size_t detached = 0;
            for (const auto& f : formatting_) detached += f.detached ? 1 : 0;
            std::string ends;
            for (std::size_t k = formatting_.size(); k-- > 0;) {
                Formatting& f = formatting_[k];
                if (f.detached || f.at < at) continue;
                if (detached < MAX_DETACHED) {
                    f.detached = true;
                    ++detached;
                    continue;
                }
                ends += "</" + f.name + ">";
                formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(k));
            }
            if (!ends.empty()) {
                insert(tag_start_, ends);
                hit_.nesting = true;
            }
        }
        stack_.pop_back();
    }

    // Whether an element at stack index `from` or above is a boundary an end
    // tag cannot reach past.
    bool blocked_above(std::size_t from) const {
        for (std::size_t k = from; k < stack_.size(); ++k) {
            if (one_of(stack_[k].name, SCOPE_TAGS)) return true;
        }
        return false;
    }

    void end_formatting(const std::string& name) {
        for (std::size_t k = formatting_.size(); k-- > 0;) {
            if (formatting_[k].name != name) continue;
            if (!blocked_above(std::min(formatting_[k].at, stack_.size()))) {
                formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(k));
            }
            return;
        }
    }

    void end(const std::string& name) {
        if (one_of(name, FORMATTING_TAGS)) {
            end_formatting(name);
            return;
        }
        if (one_of(name, SINGLE_TAGS) || name == "br") return;
        const bool table_part = name == "table" || one_of(name, CELLS) || name == "tr" || one_of(name, SECTIONS) ||
                                name == "caption" || name == "colgroup";
        const bool special = is_special(name);
        for (std::size_t k = stack_.size(); k-- > 0;) {
            const std::string& open = stack_[k].name;
            if (open == name) {
                while (stack_.size() > k) pop();
                return;
            }
            if (table_part) {
                if (open == "table" || open == "template" || open == "html") return;
            } else if (special) {
                if (one_of(open, SCOPE_TAGS) || (name == "li" && (open == "ol" || open == "ul")) ||
                    (name == "p" && open == "button")) {
                    return;
                }
            } else if (is_special(open)) {
                return;
            }
        }
    }

    std::string_view h_;
    std::size_t max_;
    std::size_t max_attributes_;
    std::size_t html_attributes_ = 0;  // given to the <html> element so far
    std::size_t body_attributes_ = 0;
    HtmlBoundsHit hit_;
    std::vector<Open> stack_;
    std::vector<Formatting> formatting_;
    std::string out_;
    std::size_t copied_ = 0;
    std::size_t tag_start_ = 0;  // where the tag being handled begins
    bool changed_ = false;
};

}  // namespace

std::optional<std::string> flatten_html_nesting(std::string_view html, std::size_t max_depth, HtmlBoundsHit* hit,
                                                std::size_t max_attributes) {
    Scanner scanner(html, max_depth, max_attributes);
    std::optional<std::string> out = scanner.run();
    if (hit) *hit = scanner.hit();
    return out;
}

}  // namespace kordo::core
