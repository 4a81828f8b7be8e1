#include "epub-core/src/import/xml.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <fmt/format.h>

#include <climits>
#include <mutex>

#include "epub-core/src/base/unicode.hpp"

namespace kordo::core {

namespace {

xmlParserInputPtr refuse_external(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

const char* as_chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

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
    return XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
}

struct XmlPullReader::Impl {
    xmlTextReaderPtr reader = nullptr;
    std::string error;
    bool done = false;

    static void on_error(void* arg, xmlErrorPtr err) {
        auto* self = static_cast<Impl*>(arg);
        // Only faults of well-formedness stop a document; an undeclared
        // namespace prefix does not (names are compared by local name).
        if (!self->error.empty() || !err || err->level < XML_ERR_FATAL) return;
        std::string msg = err->message ? to_valid_utf8(trim(err->message)) : std::string("XML 格式错误");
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
