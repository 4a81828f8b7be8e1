#pragma once
// HTML5 documents as browsers build them (gumbo), with the few things the
// readers ask of them: element queries by a small CSS selector subset, text
// content, attributes and the HTML5 serialisation of an element's children.
//
// Selectors: groups separated by ",", each a chain of compound selectors
// joined by white space (descendant) or ">" (child); a compound is an element
// name or "*", then any of "#id", ".class", "[attr]" and "[attr=value]" (value
// bare or quoted). Names compare without regard to ASCII case.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace kordo::core {

using HtmlNode = GumboInternalNode;

class HtmlDocument {
public:
    // The parser accepts any input; invalid UTF-8 is read as U+FFFD. Start
    // tags nesting deeper than MAX_HTML_NESTING are left out first
    // (flatten_html_nesting), and `flattened` tells; so do the attributes of a
    // tag past MAX_HTML_ATTRIBUTES, and `attributes_dropped` tells.
    static HtmlDocument parse(std::string_view html);
    bool flattened() const;
    bool attributes_dropped() const;

    HtmlDocument(HtmlDocument&&) noexcept;
    HtmlDocument& operator=(HtmlDocument&&) noexcept;
    ~HtmlDocument();

    const HtmlNode* root() const;  // the document node

    // Matching elements in document order; none for an invalid selector.
    std::vector<const HtmlNode*> select(std::string_view selector) const;
    const HtmlNode* select_first(std::string_view selector) const;

private:
    struct Owner;
    explicit HtmlDocument(std::unique_ptr<Owner> owner);
    std::unique_ptr<Owner> owner_;
};

// Elements below `node` (itself excluded) in document order, template
// contents included.
std::vector<const HtmlNode*> html_elements_below(const HtmlNode* node);

// Elements below `node` (itself excluded) that match the selector, in
// document order; ancestors above `node` count for descendant steps.
std::vector<const HtmlNode*> html_select_below(const HtmlNode* node, std::string_view selector);

// The element's name as serialised ("p", "svg", "foreignObject", "my-tag");
// empty for other nodes.
std::string html_element_name(const HtmlNode* node);

// The attribute's value (character references already decoded); names
// compare without regard to ASCII case.
std::optional<std::string_view> html_attribute(const HtmlNode* node, std::string_view name);

// All text below the node, concatenated.
std::string html_text_content(const HtmlNode* node);

// The text nodes below the node that hold more than white space, joined with
// one space between neighbours and trimmed.
std::string html_text_nodes_joined(const HtmlNode* node);

// The node's children written by the HTML fragment serialisation algorithm.
// With `escape_raw_text`, the text of script, style and the other raw-text
// elements and of comments is escaped like ordinary text, and "<" and ">" in
// attribute values as well, so that no "<" or ">" outside the markup itself
// can be taken for markup by a later tag scanner.
std::string html_inner_html(const HtmlNode* node, bool escape_raw_text = false);

// html_inner_html with the elements `renamed` names written under the name
// it gives them (a paragraph that stands as a heading written as one).
std::string html_inner_html(const HtmlNode* node, bool escape_raw_text,
                            const std::unordered_map<const HtmlNode*, std::string>& renamed);

}  // namespace kordo::core
