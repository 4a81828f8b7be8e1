/*
 * Turns a page into a gumbo tree owned by one arena, finds nodes in it with a small subset of CSS
 * selectors, reads names, attributes and text, and writes subtrees back as HTML. Parsing takes off
 * a byte order mark, then the document type's subset, then excess nesting, each step working on
 * the result of the one before. The tree keeps pointers into the text that was finally parsed, so
 * nodes live no longer than their document and, when no step rewrote the page, unknown names also
 * need the caller's bytes. Selectors match from their last step leftwards through parent pointers.
 */
#include "epub-core/src/import/html_dom.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/html_nesting.hpp"

namespace kordo::core {

namespace {

// Gumbo gives templates a node type of their own but stores them in the same element member, so
// both read alike. Null answers false, which lets callers test a parent pointer directly.
bool is_element(const HtmlNode* n) {
    return n && (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE);
}

// Text and comment nodes keep their data in another member of the union, so they must give null
// here rather than be read as elements.
const GumboVector* children_of(const HtmlNode* n) {
    if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
    if (is_element(n)) return &n->v.element.children;
    return nullptr;
}

const HtmlNode* child_at(const GumboVector* v, unsigned i) { return static_cast<const HtmlNode*>(v->data[i]); }

// Visits every node below `node` in document order without recursion, so a
// deeply nested page cannot exhaust the stack.
template <class F>
void for_each_below(const HtmlNode* node, F&& f) {
    // Each entry is a child list and the index of the next child to visit. For "<p>a<b>c</b>d</p>"
    // the order is p, a, b, c, d.
    std::vector<std::pair<const GumboVector*, unsigned>> stack;
    if (const auto* c = children_of(node)) stack.emplace_back(c, 0);
    while (!stack.empty()) {
        // These are references into the stack. The index has to move on before the push below,
        // which may reallocate the stack and leave both dangling.
        auto& [vec, i] = stack.back();
        if (i == vec->length) {
            stack.pop_back();
            continue;
        }
        const HtmlNode* n = child_at(vec, i++);
        f(n);
        if (const auto* c = children_of(n); c && c->length > 0) stack.emplace_back(c, 0);
    }
}

constexpr std::array<std::string_view, 17> VOID_ELEMENTS = {
    "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr",
    "img", "input", "keygen", "link", "meta", "param", "source", "track"};

// Takes the name that will be written, so an img renamed to span gets an end tag. Foreign elements
// always get one, whatever their name.
bool is_void_element(const HtmlNode* n, std::string_view name) {
    if (n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
    return name == "wbr" || std::find(VOID_ELEMENTS.begin(), VOID_ELEMENTS.end(), name) != VOID_ELEMENTS.end();
}

// Elements whose text is written without escaping.
bool is_raw_text_parent(const HtmlNode* n) {
    // Inside SVG or MathML a style element is parsed as ordinary text with its entities decoded,
    // so only the HTML elements may be written back unescaped.
    if (!is_element(n) || n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
    switch (n->v.element.tag) {
        case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
            return true;
        default:
            return false;
    }
}

// `markup`: also "<" and ">" in attribute values, for a scanner that ends a
// tag at the first ">".
void escape_html(std::string_view s, bool attribute, std::string& out, bool markup = false) {
    // The parser has decoded all entities, so a bare "&" is always text and has to be escaped
    // again.
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '&') {
            out += "&amp;";
        } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
            // C2 A0 is the UTF-8 form of the no-break space. Both bytes are consumed together; a
            // C2 followed by anything else is copied as it stands.
            out += "&nbsp;";
            ++i;
        } else if (attribute && c == '"') {
            out += "&quot;";
        } else if ((!attribute || markup) && c == '<') {
            out += "&lt;";
        } else if ((!attribute || markup) && c == '>') {
            out += "&gt;";
        } else {
            out.push_back(c);
        }
    }
}

// For foreign elements the parser splits a name such as xlink:href into a namespace and "href";
// the prefix is put back here so that the written markup reads the same way again.
std::string attribute_name(const GumboAttribute* a) {
    std::string local = a->name;
    switch (a->attr_namespace) {
        case GUMBO_ATTR_NAMESPACE_XML: return "xml:" + local;
        case GUMBO_ATTR_NAMESPACE_XMLNS: return local == "xmlns" ? local : "xmlns:" + local;
        case GUMBO_ATTR_NAMESPACE_XLINK: return "xlink:" + local;
        default: return local;
    }
}

void write_start_tag(const HtmlNode* n, const std::string& name, std::string& out, bool markup) {
    out += '<';
    out += name;
    const GumboVector& attrs = n->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        out += ' ';
        out += attribute_name(a);
        out += "=\"";
        escape_html(a->value, true, out, markup);
        out += '"';
    }
    out += '>';
}

// The name in a start tag as written ("<my-tag a=1>" gives "my-tag"). The
// parser's own helper asserts that the piece is a whole tag; this one takes
// whatever the tree holds and gives "" for anything else.
std::string_view written_tag_name(GumboStringPiece piece) {
    // An element the parser inserted by itself has no original tag, hence the null test.
    if (!piece.data || piece.length < 2 || piece.data[0] != '<') return {};
    std::string_view s(piece.data + 1, piece.length - 1);
    if (s.starts_with('/')) s.remove_prefix(1);
    const std::size_t end = s.find_first_of(" \t\n\r\f/>");
    // Without a delimiter the end is npos and substr takes the whole rest, so "<my-tag" still
    // gives "my-tag".
    return s.substr(0, end);
}

// --- selectors ---------------------------------------------------------------

bool is_name_char(char c) {
    // Bytes from 0x80 up count as name characters, so names in UTF-8 are read whole without being
    // decoded.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool is_selector_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Compares whole words and minds case: "note" is found in "big note" but not in "footnote" or
// "Note".
bool has_class(std::string_view classes, std::string_view name) {
    std::size_t i = 0;
    while (i < classes.size()) {
        while (i < classes.size() && is_selector_space(classes[i])) ++i;
        std::size_t start = i;
        while (i < classes.size() && !is_selector_space(classes[i])) ++i;
        if (i > start && classes.substr(start, i - start) == name) return true;
    }
    return false;
}

// The tests one selector step makes on a single element; all must hold. "p.note[lang]" becomes the
// name p, a class test for note and a presence test for lang.
struct Compound {
    std::string name;  // lower case; empty for "*"
    struct Attr {
        std::string name;  // lower case
        // None asks only that the attribute be there; an empty string asks for an empty value.
        std::optional<std::string> value;
        bool is_class = false;
    };
    std::vector<Attr> attrs;

    bool matches(const HtmlNode* n) const {
        if (!is_element(n)) return false;
        // SVG names come back in mixed case, such as linearGradient, while the selector's name was
        // lower-cased, so the element's name is lowered too.
        if (!name.empty() && ascii_lower(html_element_name(n)) != name) return false;
        for (const auto& a : attrs) {
            auto v = html_attribute(n, a.name);
            if (!v) return false;
            if (a.is_class) {
                // The value can be dereferenced because the parser sets is_class only together
                // with a class name.
                if (!has_class(*v, *a.value)) return false;
            } else if (a.value && *v != *a.value) {
                return false;
            }
        }
        return true;
    }
};

struct Step {
    Compound compound;
    bool child = false;  // joined to the step before by ">" rather than by descent
};

using Chain = std::vector<Step>;

// Does the chain up to and including `i` match with its last step at `n`?
bool chain_matches(const Chain& chain, std::size_t i, const HtmlNode* n) {
    if (!chain[i].compound.matches(n)) return false;
    if (i == 0) return true;
    const HtmlNode* p = n->parent;
    // A child step has one candidate, the direct parent. The document node is not an element, so a
    // chain cannot climb past the root element.
    if (chain[i].child) return is_element(p) && chain_matches(chain, i - 1, p);
    // Tries every ancestor, not just the nearest that fits: for "a > b c" an inner b outside any a
    // must not hide an outer b that is a child of one. Recursion goes as deep as the chain is
    // long, not as the tree is.
    for (; is_element(p); p = p->parent) {
        if (chain_matches(chain, i - 1, p)) return true;
    }
    return false;
}

class HtmlSelector {
public:
    // None when the text is not a selector of the supported subset.
    static std::optional<HtmlSelector> parse(std::string_view text);
    // A node matches when any of the comma-separated groups does. Size minus one is valid because
    // parse stores only chains with at least one step.
    bool matches(const HtmlNode* node) const {
        return std::any_of(groups_.begin(), groups_.end(),
                           [&](const Chain& chain) { return chain_matches(chain, chain.size() - 1, node); });
    }

private:
    std::vector<Chain> groups_;  // each chain from left to right
};

// Reads "h1, div > p.note" as two chains: h1 alone, then div followed by p.note marked as a child.
// Any unsupported or incomplete part, such as an empty text, a trailing comma or a trailing ">",
// rejects the whole selector rather than dropping one group.
std::optional<HtmlSelector> HtmlSelector::parse(std::string_view text) {
    HtmlSelector sel;
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() && is_selector_space(text[i])) ++i;
    };
    auto read_name = [&]() -> std::string {
        std::size_t start = i;
        while (i < text.size() && is_name_char(text[i])) ++i;
        return std::string(text.substr(start, i - start));
    };
    Chain chain;
    bool pending_child = false;
    skip_space();
    while (true) {
        Compound c;
        bool any = false;
        if (i < text.size() && text[i] == '*') {
            ++i;
            any = true;
        } else if (auto n = read_name(); !n.empty()) {
            c.name = ascii_lower(n);
            any = true;
        }
        while (i < text.size()) {
            char ch = text[i];
            if (ch == '#' || ch == '.') {
                ++i;
                std::string n = read_name();
                if (n.empty()) return std::nullopt;
                // Ids and classes become attribute tests. The last field makes a class compare by
                // word, while an id must equal the whole value.
                c.attrs.push_back({ch == '#' ? "id" : "class", std::move(n), ch == '.'});
            } else if (ch == '[') {
                ++i;
                skip_space();
                std::string n = ascii_lower(read_name());
                if (n.empty()) return std::nullopt;
                skip_space();
                Compound::Attr a{std::move(n), std::nullopt, false};
                if (i < text.size() && text[i] == '=') {
                    ++i;
                    skip_space();
                    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
                        char q = text[i++];
                        // The value ends at the next quote of the same kind; backslash escapes are
                        // not interpreted.
                        std::size_t end = text.find(q, i);
                        if (end == std::string_view::npos) return std::nullopt;
                        a.value = std::string(text.substr(i, end - i));
                        i = end + 1;
                    } else {
                        // An unquoted value stops at the first character that is no name
                        // character, so "[a=x/y]" then fails the test for "]" below.
                        a.value = read_name();
                    }
                    skip_space();
                }
                if (i >= text.size() || text[i] != ']') return std::nullopt;
                ++i;
                c.attrs.push_back(std::move(a));
            } else {
                break;
            }
            any = true;
        }
        if (!any) return std::nullopt;
        // The flag set by the last ">" belongs to the step on its right, which is this one.
        chain.push_back({std::move(c), pending_child});
        pending_child = false;

        // Remembers whether white space follows: "a b" moves on and means descent, whereas in
        // "a+b" nothing was skipped and the text is refused. "a + b" is refused in the next round,
        // where "+" begins no step.
        std::size_t before = i;
        skip_space();
        if (i == text.size() || text[i] == ',') {
            sel.groups_.push_back(std::move(chain));
            // The chain was moved from; clearing it gives the next group a known empty start.
            chain.clear();
            if (i == text.size()) break;
            ++i;
            skip_space();
            continue;
        }
        if (text[i] == '>') {
            ++i;
            skip_space();
            pending_child = true;
        } else if (i == before) {
            return std::nullopt;  // something other than a combinator follows
        }
    }
    return sel;
}

// Every node of a parse comes from one arena, freed at once with the
// document: the parser's own clean-up frees node by node, recursively (deep
// trees overflowed the stack) and, like its many small allocations, slowly.
class Arena {
public:
    // Hands out memory by advancing a pointer through the current block. When a request does not
    // fit, the rest of that block is given up and a new one begun. Earlier blocks stay where they
    // are, so pointers already given out remain valid.
    void* allocate(std::size_t n) {
        // Rounds up to a multiple of the alignment so the next piece starts aligned too: with an
        // alignment of 16, 20 becomes 32.
        n = (n + ALIGN - 1) / ALIGN * ALIGN;
        if (n > left_) {
            // Small pages (a chapter, a navigation document) take small
            // blocks; large ones soon reach the largest.
            const std::size_t grown = FIRST_BLOCK << std::min<std::size_t>(blocks_.size(), 4);
            const std::size_t size = std::max(n, std::min(MAX_BLOCK, grown));
            blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
            next_ = blocks_.back().get();
            left_ = size;
        }
        void* p = next_;
        next_ += n;
        left_ -= n;
        return p;
    }

    static void* allocate_for(void* arena, std::size_t n) { return static_cast<Arena*>(arena)->allocate(n); }
    // Buffers the parser outgrows simply stay in the arena until the document goes.
    static void free_nothing(void*, void*) {}

private:
    static constexpr std::size_t ALIGN = alignof(std::max_align_t);
    static constexpr std::size_t FIRST_BLOCK = std::size_t{64} << 10;
    static constexpr std::size_t MAX_BLOCK = std::size_t{1} << 20;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* next_ = nullptr;
    std::size_t left_ = 0;
};

// The position must not lie past the end of the text, or the unsigned subtraction would wrap
// around.
bool starts_with_ignore_case(std::string_view s, std::size_t at, std::string_view prefix) {
    return s.size() - at >= prefix.size() && equals_ignore_ascii_case(s.substr(at, prefix.size()), prefix);
}

// An XHTML file may declare entities in its document type ("<!DOCTYPE html
// [ <!ENTITY ...> ]>"). An HTML parser ends the declaration at the first ">",
// inside the subset, and reads the rest of it as text at the top of the
// body. The subset goes before parsing (its entities were never expanded
// here, so nothing that reads the page loses anything by it). Answers the
// page without it, or none when it has none.
std::optional<std::string> without_doctype_subset(std::string_view html) {
    std::size_t i = 0;
    // Only the prologue: white space, the XML declaration, processing
    // instructions and comments come before it.
    for (;;) {
        while (i < html.size() && (html[i] == ' ' || html[i] == '\t' || html[i] == '\n' || html[i] == '\r')) ++i;
        if (html.compare(i, 4, "<!--") == 0) {
            const std::size_t end = html.find("-->", i + 4);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + 3;
        } else if (html.compare(i, 2, "<?") == 0) {
            const std::size_t end = html.find('>', i + 2);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + 1;
        } else {
            break;
        }
    }
    if (!starts_with_ignore_case(html, i, "<!doctype")) return std::nullopt;
    // Public and system identifiers are quoted and may contain ">" or "[", so neither counts while
    // a quote is open.
    char quote = 0;
    for (i += 9; i < html.size(); ++i) {
        const char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return std::nullopt;  // no subset
        } else if (c == '[') {
            break;
        }
    }
    if (i >= html.size()) return std::nullopt;
    const std::size_t open = i;
    // The subset: declarations with quoted values, comments and processing
    // instructions, up to "]" and the ">" after it.
    for (++i; i < html.size(); ++i) {
        const char c = html[i];
        if (quote) {
            // Comments are skipped whole because an apostrophe or "]" inside one would otherwise
            // open a quote or end the subset.
            if (c == quote) quote = 0;
        } else if (html.compare(i, 4, "<!--") == 0) {
            const std::size_t end = html.find("-->", i + 4);
            if (end == std::string_view::npos) return std::nullopt;
            // Stops on the final ">" of the comment; the loop's own increment steps past it.
            i = end + 2;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ']') {
            std::size_t k = i + 1;
            while (k < html.size() && (html[k] == ' ' || html[k] == '\t' || html[k] == '\n' || html[k] == '\r')) ++k;
            if (k >= html.size() || html[k] != '>') return std::nullopt;
            std::string out;
            out.reserve(html.size());
            // Keeps everything before "[" and after the closing ">": "<!DOCTYPE html [<!ENTITY a
            // 'b'>]><html>" becomes "<!DOCTYPE html ><html>".
            out.append(html.substr(0, open));
            out.push_back('>');
            out.append(html.substr(k + 1));
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace

// Lives on the heap behind a pointer so that moving an HtmlDocument moves neither the arena nor
// the text. A short string held directly would change address on a move and leave the tree's
// pieces dangling.
struct HtmlDocument::Owner {
    Arena arena;
    // The text the parser read when it is not the caller's (a document type
    // subset removed, flattened): the tree's original-text pieces (the
    // written tag names of unknown and foreign elements among them) point
    // into it for as long as the tree lives.
    std::string text;
    GumboOutput* output = nullptr;  // inside the arena
    bool flattened = false;
    bool attributes_dropped = false;
};

HtmlDocument::HtmlDocument(std::unique_ptr<Owner> owner) : owner_(std::move(owner)) {}
// The special members are defined here, where Owner is complete, as unique_ptr needs for deletion.
// A moved-from document has no owner, so it may only be assigned to or destroyed.
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;

// The subset has to go before flattening, so that the flattener also sees the page as the parser
// will.
HtmlDocument HtmlDocument::parse(std::string_view html) {
    auto owner = std::make_unique<Owner>();
    // A byte order mark is the decoder's, never text of the page.
    if (html.starts_with("\xEF\xBB\xBF")) html.remove_prefix(3);
    if (std::optional<std::string> plain = without_doctype_subset(html)) {
        owner->text = std::move(*plain);
        html = owner->text;
    }
    HtmlBoundsHit hit;
    if (std::optional<std::string> flat = flatten_html_nesting(html, MAX_HTML_NESTING, &hit)) {
        // Until this point html may view the old text. The flattened copy is a separate string, so
        // the old one can be replaced, but html must be pointed at the new text before parsing.
        owner->text = std::move(*flat);
        owner->flattened = hit.nesting;
        owner->attributes_dropped = hit.attributes;
        html = owner->text;
    }
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = Arena::allocate_for;
    options.deallocator = Arena::free_nothing;
    options.userdata = &owner->arena;
    options.max_errors = 0;  // never read; recording them costs memory on broken pages
    // The output comes from the arena as well, so gumbo's own destroy function is not called for
    // it.
    owner->output = gumbo_parse_with_options(&options, html.data(), html.size());
    return HtmlDocument(std::move(owner));
}

bool HtmlDocument::flattened() const { return owner_->flattened; }

bool HtmlDocument::attributes_dropped() const { return owner_->attributes_dropped; }

// This is the document node above the html element, so a selection from it can find html itself.
const HtmlNode* HtmlDocument::root() const { return owner_->output->document; }

// A selector that cannot be parsed gives an empty list, which looks the same as no match.
std::vector<const HtmlNode*> HtmlDocument::select(std::string_view selector) const {
    std::vector<const HtmlNode*> out;
    auto sel = HtmlSelector::parse(selector);
    if (!sel) return out;
    for_each_below(root(), [&](const HtmlNode* n) {
        if (sel->matches(n)) out.push_back(n);
    });
    return out;
}

// Only the results are limited to nodes below the given one. Ancestor steps may match at or above
// it, so "body p" finds paragraphs under a div inside the body.
std::vector<const HtmlNode*> html_select_below(const HtmlNode* node, std::string_view selector) {
    std::vector<const HtmlNode*> out;
    auto sel = HtmlSelector::parse(selector);
    if (!sel) return out;
    for_each_below(node, [&](const HtmlNode* n) {
        if (n != node && sel->matches(n)) out.push_back(n);
    });
    return out;
}

// Gathers every match on the page before taking the first, so its cost does not shrink when the
// match comes early. Null means no match or an unsupported selector.
const HtmlNode* HtmlDocument::select_first(std::string_view selector) const {
    auto all = select(selector);
    return all.empty() ? nullptr : all.front();
}

std::vector<const HtmlNode*> html_elements_below(const HtmlNode* node) {
    std::vector<const HtmlNode*> out;
    for_each_below(node, [&](const HtmlNode* n) {
        if (is_element(n)) out.push_back(n);
    });
    return out;
}

std::string html_element_name(const HtmlNode* node) {
    if (!is_element(node)) return {};
    const GumboElement& e = node->v.element;
    std::string name;
    if (e.tag != GUMBO_TAG_UNKNOWN) {
        // The parser keeps no name for a tag it does not know, so the name is read from the page's
        // text, which must still be alive.
        name = gumbo_normalized_tagname(e.tag);
    } else {
        name = ascii_lower(written_tag_name(e.original_tag));
    }
    // SVG names are case-sensitive: "lineargradient" is turned back into "linearGradient". Names
    // outside gumbo's table give null and stay as they are.
    if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
        GumboStringPiece piece{name.data(), name.size()};
        if (const char* svg = gumbo_normalize_svg_tagname(&piece)) name = svg;
    }
    return name;
}

// An attribute with an empty value gives an empty view, a missing one gives none. The view points
// into the tree and lasts as long as the document.
std::optional<std::string_view> html_attribute(const HtmlNode* node, std::string_view name) {
    if (!is_element(node)) return std::nullopt;
    const GumboVector& attrs = node->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        // Compares without the prefix the parser split off, so "href" also finds an xlink:href on
        // an SVG element; the first match wins.
        if (equals_ignore_ascii_case(a->name, name)) return std::string_view(a->value);
    }
    return std::nullopt;
}

// Joins the text exactly as it stands, with nothing between elements: "<p>a</p><p>b</p>" gives
// "ab". Text in script and style elements is included, comments are not.
std::string html_text_content(const HtmlNode* node) {
    std::string out;
    for_each_below(node, [&](const HtmlNode* n) {
        if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
            out += n->v.text.text;
        }
    });
    return out;
}

// Puts one space between text nodes after trimming each, so "<p>a</p><p>b</p>" gives "a b", but
// "<b>a</b>b" also gives "a b".
std::string html_text_nodes_joined(const HtmlNode* node) {
    std::string out;
    for_each_below(node, [&](const HtmlNode* n) {
        if (n->type != GUMBO_NODE_TEXT && n->type != GUMBO_NODE_CDATA) return;
        std::string_view t = trim(n->v.text.text);
        if (t.empty()) return;
        if (!out.empty()) out.push_back(' ');
        out += t;
    });
    return out;
}

std::string html_inner_html(const HtmlNode* node, bool escape_raw_text) {
    return html_inner_html(node, escape_raw_text, {});
}

// Writes what is inside the node, not its own tags. The map replaces the names of chosen elements
// in both their start and end tags; attributes and children are kept.
std::string html_inner_html(const HtmlNode* node, bool escape_raw_text,
                            const std::unordered_map<const HtmlNode*, std::string>& renamed) {
    std::string out;
    // Each frame is an element whose children are being written; its end tag
    // follows the last of them.
    struct Frame {
        const HtmlNode* element;
        std::string name;
        unsigned next = 0;
    };
    std::vector<Frame> stack;
    // The bottom frame is the starting node itself. It has no name, and the size test below keeps
    // an end tag from being written for it.
    stack.push_back({node, {}, 0});
    while (!stack.empty()) {
        // This reference dies when a child frame is pushed below, so nothing may use it after that
        // push.
        Frame& f = stack.back();
        const GumboVector* kids = children_of(f.element);
        if (!kids || f.next == kids->length) {
            if (stack.size() > 1) {
                out += "</";
                out += f.name;
                out += '>';
            }
            stack.pop_back();
            continue;
        }
        const HtmlNode* n = child_at(kids, f.next++);
        switch (n->type) {
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                auto other = renamed.find(n);
                std::string name = other == renamed.end() ? html_element_name(n) : other->second;
                write_start_tag(n, name, out, escape_raw_text);
                if (!is_void_element(n, name)) stack.push_back({n, std::move(name), 0});
                break;
            }
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                // The parent is judged by its parsed tag, not by a new name from the map.
                if (!escape_raw_text && is_raw_text_parent(f.element)) {
                    out += n->v.text.text;
                } else {
                    escape_html(n->v.text.text, false, out);
                }
                break;
            case GUMBO_NODE_COMMENT:
                out += "<!--";
                // Escaping the comment's text keeps a ">" in it from ending the comment early for
                // a simple scanner.
                if (escape_raw_text) {
                    escape_html(n->v.text.text, false, out);
                } else {
                    out += n->v.text.text;
                }
                out += "-->";
                break;
            case GUMBO_NODE_DOCUMENT:
                break;
        }
    }
    return out;
}

}  // namespace kordo::core
