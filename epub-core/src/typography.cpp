/*
 * Turns a Typography record into JSON and back. Both readers go through read_typography, which
 * starts from a record of defaults and overwrites it member by member; they part ways on failure,
 * where parse_typography_json falls back to typography_default() and deserialize_typography hands
 * the error on.
 */
#include "epub-core/src/typography.hpp"

#include <array>

#include "epub-core/src/styles.hpp"

namespace kordo::core {

namespace {

// The order is a contract: a name's position is the index typography_field_index returns and the
// case read_member switches on, so "textAlign" is 8 in both. A new member needs its place here, in
// that switch, in the count and in serialize_typography.
constexpr std::array<std::string_view, TYPOGRAPHY_FIELD_COUNT> FIELD_NAMES = {
    "fontFamily", "fontSize",    "lineHeight", "indentEm", "marginTop", "marginBottom",
    "marginLeft", "marginRight", "textAlign",  "darkMode", "vertical",  "forceIndent",
};

// The record with every member at its per-member default (used when a JSON
// object or array lacks a member).
Typography member_defaults() {
    Typography t;
    t.font_family = default_font_stack();
    return t;
}

Result<void> read_member(Typography& t, std::size_t idx, const json::Value& v) {
    switch (idx) {
        case 0: return json::read_into(t.font_family, v);
        case 1: return json::read_into(t.font_size, v);
        case 2: return json::read_into(t.line_height, v);
        case 3: return json::read_into(t.indent_em, v);
        case 4: return json::read_into(t.margin_top, v);
        case 5: return json::read_into(t.margin_bottom, v);
        case 6: return json::read_into(t.margin_left, v);
        case 7: return json::read_into(t.margin_right, v);
        case 8: return json::read_into(t.text_align, v);
        case 9: return json::read_into(t.dark_mode, v);
        case 10: return json::read_into(t.vertical, v);
        // Takes index 11, and would also swallow any higher one, so a member added after
        // forceIndent needs its own case.
        default: return json::read_into(t.force_indent, v);
    }
}

Result<Typography> read_typography(const json::Value& v) {
    // Built once, on the first call, from FIELD_NAMES, which keeps its positions equal to
    // read_member's cases.
    static const std::array<json::Field, TYPOGRAPHY_FIELD_COUNT> fields = [] {
        std::array<json::Field, TYPOGRAPHY_FIELD_COUNT> f{};
        for (std::size_t i = 0; i < f.size(); ++i) f[i].name = FIELD_NAMES[i];
        return f;
    }();
    Typography t = member_defaults();
    auto shape = json::visit_record(v, fields, "struct Typography",
                                    [&](std::size_t idx, const json::Value& item) { return read_member(t, idx, item); });
    // A failed read discards the partly filled record.
    if (!shape) return fail(shape.error());
    return t;
}

}  // namespace

std::size_t typography_field_index(std::string_view name) {
    for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
        if (FIELD_NAMES[i] == name) return i;
    }
    // One past the last index means not found; the match is case-sensitive, so "fontsize" gives
    // 12.
    return TYPOGRAPHY_FIELD_COUNT;
}

void serialize_typography(const Typography& t, json::Writer& w) {
    w.begin_object();
    // These names are spelled out again and must match FIELD_NAMES, or written members would not
    // read back.
    w.member("fontFamily", t.font_family);
    w.member("fontSize", t.font_size);
    w.member("lineHeight", t.line_height);
    w.member("indentEm", t.indent_em);
    w.member("marginTop", t.margin_top);
    w.member("marginBottom", t.margin_bottom);
    w.member("marginLeft", t.margin_left);
    w.member("marginRight", t.margin_right);
    w.member("textAlign", t.text_align);
    w.member("darkMode", t.dark_mode);
    w.member("vertical", t.vertical);
    w.member("forceIndent", t.force_indent);
    w.end_object();
}

std::string typography_to_json(const Typography& t) {
    json::Writer w;
    serialize_typography(t, w);
    return w.take();
}

Typography parse_typography_json(std::string_view text) {
    auto v = json::parse(text);
    if (!v || (!v->is_object() && !v->is_array())) return typography_default();
    auto t = read_typography(*v);
    return t ? std::move(*t) : typography_default();
}

Result<std::optional<Typography>> deserialize_typography(const json::Value& v) {
    // Caught before the read, so that an absent style is a success holding nothing, distinct from
    // an error.
    if (v.is_null()) return std::optional<Typography>{};
    auto t = read_typography(v);
    if (!t) return fail(t.error());
    return std::optional<Typography>(std::move(*t));
}

}  // namespace kordo::core
