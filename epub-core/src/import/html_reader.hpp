#pragma once
// One HTML or XHTML file as an imported book: its title, language, author and
// description, the local pictures it shows (recorded by path and read only
// when the book is stored) and chapters cut where its headings
// begin them (html_sections); a page without marked headings has its
// paragraphs set as headings (styled_headings) taken for them.

#include <optional>
#include <string>
#include <string_view>

#include "epub-core/src/import/document.hpp"
#include "epub-core/src/import/html_dom.hpp"

namespace kordo::core {

// Never fails: undecodable bytes, broken markup and an empty body all give a
// document, the last one with a warning and no chapters.
ImportedDocument read_html(std::string_view path, std::string_view bytes);

// The trimmed text of the first element the selector matches; none when
// nothing matches or its text is blank.
std::optional<std::string> first_selector_text(const HtmlDocument& doc, std::string_view selector);

// The trimmed `content` of the first `meta` whose `name` (ASCII lower-cased)
// equals `name` and whose content is not blank.
std::optional<std::string> meta_content(const HtmlDocument& doc, std::string_view name);

// The last path component, trimmed, without its extension (a leading dot is
// kept: ".html" stays whole).
std::string html_file_stem(std::string_view path);

}  // namespace kordo::core
