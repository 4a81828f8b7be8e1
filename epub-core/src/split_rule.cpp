/*
 * Turns parsed JSON values into the split rules, commit options and cut points that the chapter
 * splitter works from. A rule is read in two passes: read_split_rule finds the tag and picks a
 * reader, and that reader hands its field table to read_variant_fields, which walks the object or
 * array and calls back with a field's index and value. The callback writes straight into a
 * default-built struct, so an optional field that isn't given keeps its default. The first error
 * ends the reading and is returned in place of the struct, so callers don't get a half-filled one.
 */
#include "epub-core/src/split_rule.hpp"

#include <array>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace kordo::core {

namespace {

using json::Field;
using json::Kind;
using json::Value;

// A tag's position here is the number read_split_rule switches on, so the order must stay in step
// with its cases.
constexpr std::array<std::string_view, 5> RULE_TAGS = {"auto", "smart", "fixedChars", "feature", "delimiter"};
// Positions are cast straight to NumeralKind in read_numeral_kind, so this order must follow the
// enum's.
constexpr std::array<std::string_view, 4> NUMERAL_NAMES = {"chinese", "arabic", "roman", "any"};

using FieldReader = std::function<Result<void>(std::size_t, const Value&)>;

// Stores a reader's value, or passes its error on and leaves `out` untouched. It gives the
// Result<void> that field callbacks must return, for readers that return their value.
template <class T>
Result<void> assign(T& out, Result<T> r) {
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
}

// One variant's fields: which are required, and the name used in the
// array-form length error ("struct variant SplitRule::Smart with 7 elements").
struct VariantShape {
    // `fields` and `required` run in parallel and are indexed together, so they need the same
    // length. Both only view arrays owned by the caller.
    std::span<const Field> fields;
    std::span<const bool> required;
    std::string_view struct_name;
};

// Reads the fields of the chosen variant from the object (the tag member is
// skipped as an unknown key) or from the array elements after the tag.
Result<void> read_variant_fields(const Value& v, const VariantShape& shape, const FieldReader& on_field) {
    if (v.is_object()) {
        std::vector<bool> seen;
        auto r = json::visit_record(v, shape.fields, "internally tagged enum SplitRule", on_field, &seen);
        if (!r) return fail(r.error());
        // Required fields are checked in table order, so when several are absent the error names
        // the first one in the table.
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if (shape.required[i] && !seen[i]) return fail(json::missing_field(shape.fields[i].name));
        }
        return {};
    }
    // Array form: v.array[0] is the tag.
    std::size_t given = v.array.size() - 1;
    // The tag takes up element 0, so field i sits at i + 1. For ["fixedChars", 5000], `given` is
    // 1: field 0 reads 5000 and field 1, being optional, keeps its default. An empty array would
    // make the subtraction above wrap round; read_split_rule turns it away before any variant
    // reader runs.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (i < given) {
            auto r = on_field(i, v.array[i + 1]);
            if (!r) return fail(r.error());
        } else if (shape.required[i]) {
            // The length reported here leaves the tag out: ["smart", "第"] fails at i = 1, for the
            // missing suffix, and reports 1.
            return fail(json::invalid_length(
                i, std::string("struct variant ") + std::string(shape.struct_name) + " with " +
                       std::to_string(shape.fields.size()) + " elements"));
        }
    }
    // Surplus elements are refused only after the known fields have been read, so a bad field
    // value is reported first. This length does count the tag: ["auto", true, false, true] reports
    // 4.
    if (given > shape.fields.size()) return fail(json::invalid_length(v.array.size(), "fewer elements in array"));
    return {};
}

// Gives the tag's position in RULE_TAGS. The match is exact, including case.
Result<std::size_t> read_tag(const Value& t) {
    if (!t.is_string()) return fail(json::invalid_type(t, "variant identifier"));
    for (std::size_t i = 0; i < RULE_TAGS.size(); ++i) {
        if (RULE_TAGS[i] == t.string) return i;
    }
    return fail(json::unknown_variant(t.string, RULE_TAGS));
}

Result<SplitRule> read_auto(const Value& v) {
    static constexpr std::array<Field, 2> fields = {Field{"ignore_quotes", "ignoreQuotes"},
                                                    Field{"keep_heading", "keepHeading"}};
    static constexpr std::array<bool, 2> required = {false, false};
    SplitRuleAuto r;
    // The index passed to the callback is the position in `fields`, so reordering that table means
    // changing the callback as well. The same holds for the other variant readers.
    auto ok = read_variant_fields(v, {fields, required, "SplitRule::Auto"}, [&](std::size_t i, const Value& f) {
        return i == 0 ? json::read_into(r.ignore_quotes, f) : json::read_into(r.keep_heading, f);
    });
    if (!ok) return fail(ok.error());
    return r;
}

Result<SplitRule> read_smart(const Value& v) {
    static constexpr std::array<Field, 7> fields = {
        Field{"prefix"},
        Field{"suffix"},
        Field{"numeral"},
        Field{"only_heading_line", "onlyHeadingLine"},
        Field{"ignore_quotes", "ignoreQuotes"},
        Field{"keep_heading", "keepHeading"},
        Field{"sub_suffix", "subSuffix"},
    };
    // Only prefix and suffix are required. They come first, so the array form can stop after them.
    static constexpr std::array<bool, 7> required = {true, true, false, false, false, false, false};
    SplitRuleSmart r;
    auto ok = read_variant_fields(v, {fields, required, "SplitRule::Smart"}, [&](std::size_t i, const Value& f) {
        switch (i) {
            case 0: return json::read_into(r.prefix, f);
            case 1: return json::read_into(r.suffix, f);
            case 2: return assign(r.numeral, read_numeral_kind(f));
            case 3: return json::read_into(r.only_heading_line, f);
            case 4: return json::read_into(r.ignore_quotes, f);
            case 5: return json::read_into(r.keep_heading, f);
            // Index 6, sub_suffix; the table has no further entries.
            default: return json::read_into(r.sub_suffix, f);
        }
    });
    if (!ok) return fail(ok.error());
    return r;
}

Result<SplitRule> read_fixed_chars(const Value& v) {
    static constexpr std::array<Field, 2> fields = {Field{"max_chars", "maxChars"},
                                                    Field{"keep_paragraph", "keepParagraph"}};
    static constexpr std::array<bool, 2> required = {true, false};
    SplitRuleFixedChars r;
    auto ok = read_variant_fields(v, {fields, required, "SplitRule::FixedChars"}, [&](std::size_t i, const Value& f) {
        return i == 0 ? assign(r.max_chars, json::read_usize(f)) : json::read_into(r.keep_paragraph, f);
    });
    if (!ok) return fail(ok.error());
    return r;
}

Result<SplitRule> read_feature(const Value& v) {
    static constexpr std::array<Field, 2> fields = {Field{"pattern"}, Field{"ignore_case", "ignoreCase"}};
    static constexpr std::array<bool, 2> required = {true, false};
    SplitRuleFeature r;
    auto ok = read_variant_fields(v, {fields, required, "SplitRule::Feature"}, [&](std::size_t i, const Value& f) {
        return i == 0 ? json::read_into(r.pattern, f) : json::read_into(r.ignore_case, f);
    });
    if (!ok) return fail(ok.error());
    return r;
}

Result<SplitRule> read_delimiter(const Value& v) {
    static constexpr std::array<Field, 6> fields = {
        Field{"mode"},
        Field{"value"},
        Field{"only_standalone_line", "onlyStandaloneLine"},
        Field{"ignore_quotes", "ignoreQuotes"},
        Field{"keep_delimiter_as_heading", "keepDelimiterAsHeading"},
        Field{"fallback_to_single_chapter", "fallbackToSingleChapter"},
    };
    // `value` is required but stands second, so the array form has to give `mode` as well to reach
    // it, while an object may leave `mode` out.
    static constexpr std::array<bool, 6> required = {false, true, false, false, false, false};
    SplitRuleDelimiter r;
    auto ok = read_variant_fields(v, {fields, required, "SplitRule::Delimiter"}, [&](std::size_t i, const Value& f) {
        switch (i) {
            case 0: return json::read_into(r.mode, f);
            case 1: return json::read_into(r.value, f);
            case 2: return json::read_into(r.only_standalone_line, f);
            case 3: return json::read_into(r.ignore_quotes, f);
            case 4: return json::read_into(r.keep_delimiter_as_heading, f);
            default: return json::read_into(r.fallback_to_single_chapter, f);
        }
    });
    if (!ok) return fail(ok.error());
    return r;
}

}  // namespace

// A ready-made rule for headings such as "第十二章", with "节" as the sub-level suffix.
SplitRuleSmart chinese_chapter_rule() {
    SplitRuleSmart r;
    r.prefix = "第";
    r.suffix = "章";
    r.numeral = NumeralKind::any;
    r.sub_suffix = "节";
    r.only_heading_line = false;
    r.ignore_quotes = false;
    r.keep_heading = false;
    return r;
}

Result<NumeralKind> read_numeral_kind(const Value& v) {
    // Shared by both accepted spellings, the plain string "roman" and the single-key object
    // {"roman": null}.
    auto by_name = [](std::string_view name) -> Result<NumeralKind> {
        for (std::size_t i = 0; i < NUMERAL_NAMES.size(); ++i) {
            if (NUMERAL_NAMES[i] == name) return static_cast<NumeralKind>(i);
        }
        return fail(json::unknown_variant(name, NUMERAL_NAMES));
    };
    if (v.is_string()) return by_name(v.string);
    if (v.is_object()) {
        // Exactly one member is needed, which also makes the front() below valid on an empty
        // object's path.
        if (v.object.size() != 1) return fail(json::invalid_value(v, "map with a single key"));
        const auto& [name, inner] = v.object.front();
        auto kind = by_name(name);
        // An unknown name is reported before the member's value is looked at.
        if (!kind) return kind;
        // A unit variant: its value may only be null or an empty object.
        if (!inner.is_null() && !(inner.is_object() && inner.object.empty())) {
            return fail(json::invalid_type(inner, "unit variant"));
        }
        return kind;
    }
    return fail(json::invalid_type(v, "string or map"));
}

Result<SplitRule> read_split_rule(const Value& v) {
    std::size_t tag = 0;
    if (v.is_object()) {
        // The tag is read first, wherever it stands among the members.
        bool found = false;
        // The loop goes on after a match so that a second "kind" is caught, even one with the same
        // value.
        for (const auto& [name, item] : v.object) {
            if (name != "kind") continue;
            if (found) return fail(json::duplicate_field("kind"));
            auto t = read_tag(item);
            if (!t) return fail(t.error());
            tag = *t;
            found = true;
        }
        if (!found) return fail(json::missing_field("kind"));
    } else if (v.is_array()) {
        // In the array form the tag must come first, since the variant readers take the fields
        // from the elements after it.
        if (v.array.empty()) return fail(json::missing_field("kind"));
        auto t = read_tag(v.array.front());
        if (!t) return fail(t.error());
        tag = *t;
    } else {
        return fail(json::invalid_type(v, "internally tagged enum SplitRule"));
    }
    // The cases are positions in RULE_TAGS; read_tag returns nothing above 4, so default means
    // "delimiter".
    switch (tag) {
        case 0: return read_auto(v);
        case 1: return read_smart(v);
        case 2: return read_fixed_chars(v);
        case 3: return read_feature(v);
        default: return read_delimiter(v);
    }
}

Result<SplitCommitOptions> read_split_commit_options(const Value& v) {
    static constexpr std::array<Field, 2> fields = {Field{"deleteSource"}, Field{"insertBefore"}};
    SplitCommitOptions o;
    // No `seen` list is asked for and no field is checked afterwards: either option may be absent
    // and then keeps its default.
    auto shape = json::visit_record(v, fields, "struct SplitCommitOptions", [&](std::size_t i, const Value& f) {
        return i == 0 ? json::read_into(o.delete_source, f) : json::read_into(o.insert_before, f);
    });
    if (!shape) return fail(shape.error());
    return o;
}

Result<ManualCutPoint> read_manual_cut_point(const Value& v) {
    static constexpr std::array<Field, 4> fields = {Field{"lineIndex"}, Field{"title"}, Field{"level"},
                                                    Field{"keepHeading"}};
    ManualCutPoint p;
    std::vector<bool> seen;
    auto shape = json::visit_record(
        v, fields, "struct ManualCutPoint",
        [&](std::size_t i, const Value& f) {
            switch (i) {
                case 0: return assign(p.line_index, json::read_usize(f));
                case 1: return json::read_into(p.title, f);
                case 2: return assign(p.level, json::read_i32(f));
                default: return json::read_into(p.keep_heading, f);
            }
        },
        &seen);
    if (!shape) return fail(shape.error());
    // Only the first two fields, lineIndex and title, are required; level and keepHeading fall
    // back to their defaults. A missing one is reported by the input's form: as a length for an
    // array, by name for an object.
    for (std::size_t i = 0; i < 2; ++i) {
        if (seen[i]) continue;
        if (shape->from_array) return fail(json::invalid_length(shape->array_len, "struct ManualCutPoint with 4 elements"));
        return fail(json::missing_field(fields[i].name));
    }
    return p;
}

}  // namespace kordo::core
