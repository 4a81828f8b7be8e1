#include "epub-core/src/import/xml.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <vector>

#include "epub-core/src/base/unicode.hpp"

namespace kordo::core {

namespace {

xmlParserInputPtr refuse_external(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

const char* as_chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the construct that starts at `from` with `open` ends (past `close`),
// or the end of the text.
std::size_t past(std::string_view text, std::size_t from, std::string_view close) {
    const auto at = text.find(close, from);
    return at == std::string_view::npos ? text.size() : at + close.size();
}

// Past a document type declaration, whose internal subset may hold ">".
std::size_t past_doctype(std::string_view text, std::size_t from) {
    int depth = 0;
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            --depth;
        } else if (c == '>' && depth <= 0) {
            return i + 1;
        }
    }
    return text.size();
}

struct Rename {
    std::size_t begin = 0;  // of the attribute's name
    std::size_t end = 0;
    std::string name;
};

// The parser compares each attribute of a start tag with every one before
// it, as this scan does: a tag of a few hundred thousand attributes would take
// hours. Real elements of packages and Word parts carry a few dozen at most,
// namespace declarations included.
constexpr std::size_t MAX_XML_ATTRIBUTES = 256;

// The attributes of the start tag whose name ends at `i`: each one whose
// local name an earlier one of the tag has is noted for renaming. Answers
// where the tag ends; a malformed attribute ends the list, as the readers
// take it. A tag of more than MAX_XML_ATTRIBUTES sets `too_many_attributes`
// and ends the scan.
std::size_t scan_start_tag(std::string_view text, std::size_t i, std::vector<Rename>& renames,
                           bool& too_many_attributes) {
    std::vector<std::string_view> seen;
    int repeat = 0;
    std::size_t attributes = 0;
    while (i < text.size()) {
        while (i < text.size() && is_xml_space(text[i])) ++i;
        if (i >= text.size() || text[i] == '>' || text[i] == '/' || text[i] == '<') break;
        if (attributes++ == MAX_XML_ATTRIBUTES) {
            too_many_attributes = true;
            return text.size();
        }
        const std::size_t name_begin = i;
        while (i < text.size() && !is_xml_space(text[i]) && text[i] != '=' && text[i] != '>' && text[i] != '/') ++i;
        const std::string_view name = text.substr(name_begin, i - name_begin);
        while (i < text.size() && is_xml_space(text[i])) ++i;
        if (i >= text.size() || text[i] != '=') break;
        ++i;
        while (i < text.size() && is_xml_space(text[i])) ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) break;
        const auto close = text.find(text[i], i + 1);
        if (close == std::string_view::npos) return text.size();
        i = close + 1;
        if (name == "xmlns" || name.starts_with("xmlns:")) continue;
        const std::string_view local = xml_local_name(name);
        if (std::find(seen.begin(), seen.end(), local) == seen.end()) {
            seen.push_back(local);
            continue;
        }
        // An undeclared prefix is no fault of well-formedness, and the
        // readers compare attributes by their local names.
        renames.push_back({name_begin, name_begin + name.size(), fmt::format("kordo-repeat-{}:{}", ++repeat, local)});
    }
    return past(text, i, ">");
}

// The text with every repeated attribute of a start tag renamed apart, or
// none when no tag repeats one. A package document that writes an attribute
// twice (<itemref idref="" idref="c1"/>) is not well-formed, yet such books
// are about; renamed, both values reach the readers in document order.
std::optional<std::string> with_repeats_renamed(std::string_view text, bool& too_many_attributes) {
    std::vector<Rename> renames;
    std::size_t i = 0;
    while ((i = text.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            i = past(text, i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = past(text, i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = past(text, i + 2, "?>");
        } else if (rest.starts_with("<!")) {
            i = past_doctype(text, i + 2);
        } else if (rest.starts_with("</")) {
            i = past(text, i + 2, ">");
        } else {
            std::size_t name_end = i + 1;
            while (name_end < text.size() && !is_xml_space(text[name_end]) && text[name_end] != '>' &&
                   text[name_end] != '/' && text[name_end] != '<') {
                ++name_end;
            }
            i = scan_start_tag(text, name_end, renames, too_many_attributes);
        }
    }
    if (renames.empty()) return std::nullopt;
    std::string out;
    out.reserve(text.size() + renames.size() * 16);
    std::size_t copied = 0;
    for (const Rename& r : renames) {
        out.append(text.substr(copied, r.begin - copied));
        out.append(r.name);
        copied = r.end;
    }
    out.append(text.substr(copied));
    return out;
}

// What a message of libxml2 says when one of its bounds stopped the document.
std::optional<std::string_view> parser_bound(std::string_view message) {
    if (message.starts_with("Excessive depth")) return "元素嵌套超过 256 层";
    if (message.find("entity reference loop") != std::string_view::npos ||
        message.find("amplification") != std::string_view::npos) {
        return "实体引用循环或展开过多";
    }
    for (std::string_view s : {"Huge input lookup", "huge text node", "too long", "too large"}) {
        if (message.find(s) != std::string_view::npos) return "文字、名称或属性值过长";
    }
    return std::nullopt;
}

}  // namespace

int xml_parser_options() {
    // Whatever else in the process uses libxml2, nothing it reads for us may
    // pull in another file or address.
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(refuse_external);
    });
    // No XML_PARSE_NOENT, DTDLOAD, DTDATTR, DTDVALID, XINCLUDE or HUGE; blanks kept.
    // The text is handed over decoded: the encoding its declaration names
    // (GBK in old books) no longer applies.
    return XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA | XML_PARSE_IGNORE_ENC;
}

struct XmlPullReader::Impl {
    std::string renamed;  // the text read when attributes had to be renamed apart
    xmlTextReaderPtr reader = nullptr;
    std::string error;
    bool done = false;

    static void on_error(void* arg, xmlErrorPtr err) {
        auto* self = static_cast<Impl*>(arg);
        if (!self->error.empty() || !err) return;
        const std::string_view message = err->message ? trim(err->message) : std::string_view{};
        // The parser's own bounds (nesting, the length of a text, a name or
        // a value, entity loops) are said in words, whatever level the
        // parser gives them: some stop the reader without a fatal error.
        if (const std::optional<std::string_view> bound = parser_bound(message)) {
            self->error = fmt::format("第 {} 行：{}，出于安全考虑不予读取", err->line, *bound);
            return;
        }
        // Only faults of well-formedness stop a document; an undeclared
        // namespace prefix does not (names are compared by local name).
        if (err->level < XML_ERR_FATAL) return;
        std::string msg = !message.empty() ? to_valid_utf8(message) : std::string("XML 格式错误");
        self->error = fmt::format("第 {} 行：{}", err->line, msg);
    }

    ~Impl() {
        if (reader) xmlFreeTextReader(reader);
    }
};

XmlPullReader::XmlPullReader(std::string_view text) : impl_(std::make_unique<Impl>()) {
    const int options = xml_parser_options();
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        impl_->error = "XML 文档过大";
        return;
    }
    bool too_many_attributes = false;
    auto renamed = with_repeats_renamed(text, too_many_attributes);
    if (too_many_attributes) {
        impl_->error = fmt::format("有元素的属性超过 {} 个，出于安全考虑不予读取", MAX_XML_ATTRIBUTES);
        return;
    }
    if (renamed) {
        impl_->renamed = std::move(*renamed);
        text = impl_->renamed;
        if (text.size() > static_cast<std::size_t>(INT_MAX)) {
            impl_->error = "XML 文档过大";
            return;
        }
    }
    impl_->reader = xmlReaderForMemory(text.data(), static_cast<int>(text.size()), "imported.xml", "UTF-8", options);
    if (!impl_->reader) {
        impl_->error = "无法创建 XML 解析器";
        return;
    }
    xmlTextReaderSetStructuredErrorHandler(impl_->reader, &Impl::on_error, impl_.get());
}

XmlPullReader::~XmlPullReader() = default;

Result<bool> XmlPullReader::next() {
    Impl& m = *impl_;
    if (!m.reader || !m.error.empty()) return fail(m.error.empty() ? "XML 解析失败" : m.error);
    if (m.done) return false;
    const int r = xmlTextReaderRead(m.reader);
    if (r < 0 || !m.error.empty()) {
        if (m.error.empty()) m.error = "XML 解析失败";
        return fail(m.error);
    }
    if (r == 0) {
        m.done = true;
        return false;
    }
    empty_ = false;
    name_.clear();
    switch (xmlTextReaderNodeType(m.reader)) {
        case XML_READER_TYPE_ELEMENT:
            event_ = XmlEvent::Start;
            empty_ = xmlTextReaderIsEmptyElement(m.reader) == 1;
            name_ = as_chars(xmlTextReaderConstName(m.reader));
            break;
        case XML_READER_TYPE_END_ELEMENT:
            event_ = XmlEvent::End;
            name_ = as_chars(xmlTextReaderConstName(m.reader));
            break;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: event_ = XmlEvent::Text; break;
        case XML_READER_TYPE_DOCUMENT_TYPE: {
            event_ = XmlEvent::Other;
            const xmlNodePtr node = xmlTextReaderCurrentNode(m.reader);
            const auto* dtd = node && node->type == XML_DTD_NODE ? reinterpret_cast<const xmlDtd*>(node) : nullptr;
            if (dtd && (dtd->entities || dtd->pentities)) {
                m.error = "文档自定义了 XML 实体，出于安全考虑不予读取";
                return fail(m.error);
            }
            break;
        }
        default: event_ = XmlEvent::Other; break;
    }
    return true;
}

std::string XmlPullReader::text() const {
    const xmlChar* v = impl_->reader ? xmlTextReaderConstValue(impl_->reader) : nullptr;
    return v ? std::string(as_chars(v)) : std::string();
}

std::vector<XmlAttribute> XmlPullReader::attributes() const {
    std::vector<XmlAttribute> out;
    xmlTextReaderPtr r = impl_->reader;
    if (!r || event_ != XmlEvent::Start) return out;
    for (int ok = xmlTextReaderMoveToFirstAttribute(r); ok == 1; ok = xmlTextReaderMoveToNextAttribute(r)) {
        const xmlChar* n = xmlTextReaderConstName(r);
        const xmlChar* v = xmlTextReaderConstValue(r);
        out.push_back({n ? as_chars(n) : "", v ? as_chars(v) : ""});
    }
    xmlTextReaderMoveToElement(r);
    return out;
}

std::string_view xml_local_name(std::string_view qname) {
    const auto pos = qname.rfind(':');
    return pos == std::string_view::npos ? qname : qname.substr(pos + 1);
}

}  // namespace kordo::core
