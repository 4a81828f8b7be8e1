#pragma once
// Pulling events out of XML that comes from outside (EPUB package documents,
// NCX, DOCX parts) through libxml2's text reader. Every document is read with
// the same settings: no DTD loading, no external entities, no network, no
// entity substitution; a document that declares entities of its own is
// refused, so nothing can expand into more text than the file holds. A start
// tag that writes an attribute twice is read all the same: the repeat gets a
// prefix of its own ("kordo-repeat-1:idref"), so that both values reach the
// reader in document order under the same local name.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"

namespace kordo::core {

// The libxml2 parser options every imported document is read with.
int xml_parser_options();

enum class XmlEvent {
    Start,  // an element's start tag, or an empty-element tag (see empty())
    End,    // an end tag (never sent for empty-element tags)
    Text,   // character data, CDATA and white space, entities already decoded
    Other,  // comments, processing instructions, the document type
};

struct XmlAttribute {
    std::string name;   // as written, prefix included
    std::string value;  // entities decoded
};

class XmlPullReader {
public:
    // `text` must outlive the reader; it is read as UTF-8.
    explicit XmlPullReader(std::string_view text);
    XmlPullReader(const XmlPullReader&) = delete;
    XmlPullReader& operator=(const XmlPullReader&) = delete;
    ~XmlPullReader();

    // Moves to the next event: true when there is one, false at the end, a
    // message ("第 N 行：…") when the document is not well-formed. After a
    // failure or the end, every further call answers the same.
    Result<bool> next();

    XmlEvent event() const { return event_; }
    bool empty() const { return empty_; }  // a Start written as <x/>
    std::string_view name() const { return name_; }  // qualified name as written
    std::string text() const;                        // of a Text event
    std::vector<XmlAttribute> attributes() const;    // of a Start event, in document order

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    XmlEvent event_ = XmlEvent::Other;
    bool empty_ = false;
    std::string name_;
};

// The part of a qualified name after its last ":" (the whole name without one).
std::string_view xml_local_name(std::string_view qname);

}  // namespace kordo::core
