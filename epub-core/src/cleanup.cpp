/*
 * Runs one line-based cleaning tool over a plain text, compares two texts line by line, and reads
 * the tools' settings from JSON. A request goes through read_tools_request, read_tool_options and
 * read_settings into one ToolOptions variant. apply_tool then normalises the line breaks, cuts the
 * text into views, lets the tool for that variant fill a list of output lines, and joins them
 * again. The tools add their counts to the same ToolOutcome and keep nothing between calls. The
 * first error ends the work, so no half-cleaned text is handed out.
 */
#include "epub-core/src/cleanup.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"

namespace kordo::core {

// As the end_punct of fix_wrap this is a set of single characters; a line that ends in one of them
// counts as complete.
std::string default_end_punct() { return "。！？；…”』」）】"; }
// The white space in this set makes an indented line begin a paragraph of its own, as fix_wrap
// tests a line before trimming its start.
std::string default_no_merge_prefix() { return "\u3000 \t“”\"'『』「」（）【"; }
std::string default_indent() { return "\u3000\u3000"; }

namespace {

// Lines of a text cut at every LF; the empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\n" gives "a" and an empty line, so
    // that join_lines puts the last line feed back.
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    for (;;) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            return lines;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::size_t total = lines.size();
    for (const auto& l : lines) total += l.size();
    std::string out;
    out.reserve(total);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

bool set_contains(std::string_view set, char32_t c) {
    // An empty set contains nothing, which switches off the test in fix_wrap that uses it.
    for (std::size_t pos = 0; pos < set.size();) {
        if (next_char(set, pos) == c) return true;
    }
    return false;
}

// The string must not be empty; fix_wrap makes sure of that before it calls this or last_char.
char32_t first_char(std::string_view s) {
    std::size_t pos = 0;
    return next_char(s, pos);
}

char32_t last_char(std::string_view s) {
    std::size_t pos = s.size();
    return prev_char(s, pos);
}

char32_t fold_char(char32_t c, bool ignore_case, bool full_width) {
    // Width goes before case, so that "Ａ" (0xFF21) becomes "A" (0x41) and then "a". Only ASCII
    // letters change case. One character always gives one character, which cut_contains needs to
    // find its way back to the original bytes.
    if (full_width) {
        if (c == 0x3000) c = 0x20;
        else if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    }
    if (ignore_case && c >= 'A' && c <= 'Z') c += 'a' - 'A';
    return c;
}

// ---------------------------------------------------------------- the tools

void fix_wrap(const std::vector<std::string_view>& lines, const FixWrap& o, std::vector<std::string>& out,
              ToolOutcome& r) {
    // The last entry of `out` holds the lines joined so far, so one paragraph can gather many
    // lines. With the default sets "他走" and "进来。" become "他走进来。", and the line after that starts
    // afresh because "。" is in end_punct.
    for (std::string_view line : lines) {
        std::string_view t = trim_end(line);
        if (t.empty()) {
            // The empty line also ends the paragraph: the next line finds a blank one before it
            // and is not joined.
            out.emplace_back();
            continue;
        }
        bool merge = false;
        if (!out.empty()) {
            const std::string& p = out.back();
            // The blank test stands first because last_char needs a character to read.
            merge = !is_blank(p) && !set_contains(o.end_punct, last_char(p)) &&
                    !set_contains(o.no_merge_prefix, first_char(t));
        }
        if (merge) {
            // Joined with nothing in between. White space can stand at the start here only if
            // no_merge_prefix does not list it.
            out.back().append(trim_start(t));
            ++r.changes;
            ++r.removed_lines;
        } else {
            out.emplace_back(t);
        }
    }
}

void remove_blank_lines(const std::vector<std::string_view>& lines, const RemoveBlankLines& o,
                        std::vector<std::string>& out, ToolOutcome& r) {
    // Counts the blank lines of the current run. With collapse the first of them leaves an empty
    // line, so "a", "", "", "b" becomes "a", "", "b"; without it, "a", "b".
    std::size_t run = 0;
    for (std::string_view line : lines) {
        if (!is_blank(line)) {
            out.emplace_back(line);
            run = 0;
            continue;
        }
        ++r.changes;
        ++r.removed_lines;
        if (o.collapse && run == 0) out.emplace_back();
        ++run;
    }
}

void insert_blank_lines(const std::vector<std::string_view>& lines, const InsertBlankLines& o,
                        std::vector<std::string>& out, ToolOutcome& r) {
    // A count of 0 works as 1.
    const std::uint64_t n = o.count == 0 ? 1 : o.count;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Both neighbours are looked up in the input, not in the output. A gap that is already
        // there stays as it is, so a second run adds nothing. `changes` counts the gaps filled,
        // not the lines put in.
        if (i > 0 && !is_blank(lines[i]) && !is_blank(lines[i - 1])) {
            for (std::uint64_t k = 0; k < n; ++k) out.emplace_back();
            ++r.changes;
        }
        out.emplace_back(lines[i]);
    }
}

void add_indent(const std::vector<std::string_view>& lines, const AddIndent& o, std::vector<std::string>& out,
                ToolOutcome& r) {
    for (std::string_view line : lines) {
        // A line of white space alone is emptied rather than indented. One that already begins
        // with the whole indent is kept, so a second run changes nothing; one that has only part
        // of it gets the full indent in front of that part.
        if (is_blank(line)) {
            out.emplace_back();
        } else if (line.starts_with(o.indent)) {
            out.emplace_back(line);
        } else {
            out.push_back(o.indent + std::string(line));
            ++r.changes;
        }
    }
}

void remove_indent(const std::vector<std::string_view>& lines, std::vector<std::string>& out, ToolOutcome& r) {
    for (std::string_view line : lines) {
        std::string_view rest =
            trim_start_matches(line, [](char32_t c) { return c == U'\t' || c == U' ' || c == 0x3000; });
        // Trimming can only shorten the view, so a different size means that something was cut.
        if (rest.size() != line.size()) ++r.changes;
        out.emplace_back(rest);
    }
}

Result<void> remove_feature_lines(const std::vector<std::string_view>& lines, const RemoveFeatureLines& o,
                                  std::vector<std::string>& out, ToolOutcome& r) {
    auto re = Regex::user(o.pattern, o.ignore_case);
    if (!re) return fail("特征行正则无效：" + re.error());
    for (std::string_view line : lines) {
        auto hit = re->is_match(line);
        // A pattern that runs into the engine's limits on some line.
        if (!hit) return fail("特征行正则匹配失败：" + hit.error());
        if (*hit) {
            ++r.changes;
            ++r.removed_lines;
        } else {
            out.emplace_back(line);
        }
    }
    return {};
}

const Regex& heading_pattern() {
    // After the number must come a unit, and then white space or the end of the line: "第十二章 归来"
    // and "第3回" match, "第十二章归来" and "第二天" do not.
    static const Regex re = Regex::fixed("^第[一二三四五六七八九十百千零〇两0-9０-９]+[章节回卷集篇部](\\s|$)");
    return re;
}

// One enabled field made ready before the first line is read, so that its text is folded, or its
// pattern compiled, only once.
struct Matcher {
    WatermarkMode mode;
    std::string needle;            // line and contains: the folded text
    std::vector<char32_t> chars;   // contains: the needle's characters
    // Set in regex mode only; the other two modes leave it empty.
    std::optional<Regex> regex;
};

// Cuts every occurrence of the folded needle out of `s`; answers the hit count.
std::uint64_t cut_contains(std::string& s, const std::vector<char32_t>& needle, bool ignore_case, bool full_width) {
    // The folded form is for comparing, the byte range for copying from `s`, so the text that
    // stays keeps its own width and case.
    struct Ch {
        char32_t folded;
        std::size_t start, end;
    };
    std::vector<Ch> chars;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t start = pos;
        char32_t c = next_char(s, pos);
        chars.push_back({fold_char(c, ignore_case, full_width), start, pos});
    }
    std::uint64_t hits = 0;
    std::string out;
    std::size_t i = 0;
    // The needle must not be empty, or this loop would never move on; remove_watermark skips empty
    // fields for that reason too. Hits do not overlap, and the joined rest is not searched again:
    // cutting "ab" from "aabb" is one hit and leaves "ab".
    while (i < chars.size()) {
        bool found = i + needle.size() <= chars.size();
        for (std::size_t k = 0; found && k < needle.size(); ++k) found = chars[i + k].folded == needle[k];
        if (found) {
            ++hits;
            i += needle.size();
        } else {
            out.append(s, chars[i].start, chars[i].end - chars[i].start);
            ++i;
        }
    }
    if (hits) s = std::move(out);
    return hits;
}

Result<void> remove_watermark(const std::vector<std::string_view>& lines, const RemoveWatermark& o,
                              std::vector<std::string>& out, ToolOutcome& r) {
    std::vector<Matcher> matchers;
    for (const auto& f : o.fields) {
        std::string_view w = trim(f.text);
        if (!f.enabled || w.empty()) continue;
        Matcher m{f.mode, {}, {}, std::nullopt};
        if (f.mode == WatermarkMode::Regex) {
            // The trimmed text is the pattern, so white space typed at either end of it has no
            // effect.
            auto re = Regex::user(w, o.ignore_case);
            if (!re) return fail(fmt::format("正则表达式无效「{}」：{}", w, re.error()));
            m.regex.emplace(std::move(*re));
        } else {
            // The needle must be folded with the same options as the lines, or "ＡＢＣ" in a field
            // would not meet "abc" in the text.
            m.needle = fold_width_case(w, o.ignore_case, o.full_width_insensitive);
            for (std::size_t pos = 0; pos < m.needle.size();) m.chars.push_back(next_char(m.needle, pos));
        }
        matchers.push_back(std::move(m));
    }
    // With nothing to look for, the lines go through untouched, and collapse_blank has no effect
    // either.
    if (matchers.empty()) {
        for (std::string_view line : lines) out.emplace_back(line);
        return {};
    }

    // What came before the current line: prev_blank tells whether the last line kept was blank,
    // prev_removed whether a line has been removed since then.
    bool prev_blank = false;
    bool prev_removed = false;
    for (std::string_view line : lines) {
        // Headings are kept before a matcher sees them, so the field "第一章" cannot delete the
        // heading "第一章". A line of more than 48 characters that begins like a heading is still
        // searched.
        if (o.keep_heading) {
            std::string_view h = trim(line);
            if (!h.empty() && char_count(h) <= 48 && heading_pattern().matches(h)) {
                out.emplace_back(line);
                prev_blank = false;
                prev_removed = false;
                continue;
            }
        }
        std::string s(line);
        std::uint64_t hits = 0;
        bool removed = false;
        // Each matcher works on what the ones before it left in `s`, so the order of the fields
        // matters: a whole-line field can match once an earlier field has cut the rest of the line
        // away.
        for (const auto& m : matchers) {
            if (m.mode == WatermarkMode::Line) {
                if (fold_width_case(trim(s), o.ignore_case, o.full_width_insensitive) == m.needle) removed = true;
            } else if (m.mode == WatermarkMode::Contains) {
                std::uint64_t n = cut_contains(s, m.chars, o.ignore_case, o.full_width_insensitive);
                hits += n;
                // The hit is required, so a line that was blank from the start is not taken for a
                // removed watermark.
                if (n && is_blank(s)) removed = true;
            } else {
                auto found = m.regex->find_all(s);
                if (!found) return fail(fmt::format("正则表达式匹配失败「{}」：{}", m.regex->pattern(), found.error()));
                if (!found->empty()) {
                    hits += found->size();
                    std::string kept;
                    // Copies the pieces between the matches, with `last` at the end of the match
                    // before. The offsets count in `s`, so `s` is replaced only after the loop.
                    std::size_t last = 0;
                    for (const auto& f : *found) {
                        kept.append(s, last, f.start - last);
                        last = f.end;
                    }
                    kept.append(s, last);
                    s = std::move(kept);
                    if (is_blank(s)) removed = true;
                }
            }
            if (removed) break;
        }
        if (removed) {
            ++r.removed_lines;
            // A whole-line match brings no hits of its own and counts as one change.
            r.changes += std::max<std::uint64_t>(hits, 1);
            prev_removed = true;
            continue;
        }
        if (hits > 0) {
            // Only a line that was cut is trimmed at its end, where the cut may leave loose
            // spaces; other lines keep theirs.
            s.resize(trim_end(s).size());
            r.changes += hits;
            r.inline_hits += hits;
        }
        // Worked out before `s` is moved into `out`, as its content cannot be relied on
        // afterwards.
        const bool blank = is_blank(s);
        // Skipping leaves both flags as they are, so the rest of a run of blanks goes too. "A",
        // "", watermark, "", "B" comes out as "A", "", "B"; without the first blank line it would
        // be "A", "B".
        if (o.collapse_blank && blank && (prev_blank || prev_removed)) continue;
        out.push_back(std::move(s));
        prev_blank = blank;
        prev_removed = false;
    }
    return {};
}

}  // namespace

std::string fold_width_case(std::string_view text, bool ignore_case, bool full_width_insensitive) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        append_utf8(out, fold_char(next_char(text, pos), ignore_case, full_width_insensitive));
    }
    return out;
}

Result<ToolOutcome> apply_tool(std::string_view text, const ToolOptions& options) {
    // Kept in a variable because the views in `lines` point into it until the tool is done.
    const std::string normalized = normalize_newlines(text);
    const auto lines = split_lines(normalized);
    std::vector<std::string> out;
    out.reserve(lines.size());
    ToolOutcome r;
    // Stays a success unless one of the two tools that use patterns sets it.
    Result<void> ok;
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, FixWrap>) fix_wrap(lines, o, out, r);
            else if constexpr (std::is_same_v<T, RemoveBlankLines>) remove_blank_lines(lines, o, out, r);
            else if constexpr (std::is_same_v<T, InsertBlankLines>) insert_blank_lines(lines, o, out, r);
            else if constexpr (std::is_same_v<T, AddIndent>) add_indent(lines, o, out, r);
            else if constexpr (std::is_same_v<T, RemoveIndent>) remove_indent(lines, out, r);
            else if constexpr (std::is_same_v<T, RemoveFeatureLines>) ok = remove_feature_lines(lines, o, out, r);
            else ok = remove_watermark(lines, o, out, r);
        },
        options);
    // Lines gathered before the error are thrown away with `out`.
    if (!ok) return fail(ok.error());
    // Line breaks come out as LF even if the tool itself changed nothing.
    r.text = join_lines(out);
    return r;
}

// Sets aside the equal lines at the start and at the end, and reports what lies between as removed
// and then as added, without looking for equal lines in there. 1, 2, 3 against 1, X, 3 gives =1,
// -2, +X, =3. Neither text is normalised here, so a CR makes a line differ.
std::vector<DiffLine> diff_lines(std::string_view before, std::string_view after) {
    const auto a = split_lines(before);
    const auto b = split_lines(after);
    const std::size_t shorter = std::min(a.size(), b.size());
    std::size_t p = 0;
    while (p < shorter && a[p] == b[p]) ++p;
    // The suffix may use only what the prefix left over, or a line would count twice: "a", "a"
    // against "a" has p = 1 and s = 0, and the second "a" is reported as removed.
    std::size_t s = 0;
    while (s < shorter - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
    std::vector<DiffLine> out;
    // The p and s common lines are part of both sizes but are listed once.
    out.reserve(a.size() + b.size() - p - s);
    for (std::size_t i = 0; i < p; ++i) out.push_back({'=', std::string(a[i])});
    for (std::size_t i = p; i < a.size() - s; ++i) out.push_back({'-', std::string(a[i])});
    for (std::size_t i = p; i < b.size() - s; ++i) out.push_back({'+', std::string(b[i])});
    for (std::size_t i = a.size() - s; i < a.size(); ++i) out.push_back({'=', std::string(a[i])});
    return out;
}

void write_diff_line(json::Writer& w, const DiffLine& d) {
    // JSON has no type for a single character, so `op` goes out as a string of one letter.
    const char op[2] = {d.op, '\0'};
    w.begin_object().member("op", std::string_view(op, 1)).member("text", d.text).end_object();
}

// ---------------------------------------------------------------- reading

namespace {

using json::Field;
using json::Kind;
using json::Value;

// The index in this list is the kind number. VARIANT_NAMES and the cases of read_settings must
// keep the same order, or a tag would be read as another tool.
constexpr std::array<std::string_view, 7> KIND_NAMES = {
    "fixWrap",      "removeBlankLines",   "insertBlankLines", "addIndent",
    "removeIndent", "removeFeatureLines", "removeWatermark",
};
// The names of the variants in "struct variant ToolOptions::X with n elements".
constexpr std::array<std::string_view, 7> VARIANT_NAMES = {
    "FixWrap",      "RemoveBlankLines",   "InsertBlankLines", "AddIndent",
    "RemoveIndent", "RemoveFeatureLines", "RemoveWatermark",
};
// read_mode casts the index to WatermarkMode, so the order here must be that of the enum's values.
constexpr std::array<std::string_view, 3> MODE_NAMES = {"line", "contains", "regex"};

// "n elements in sequence": the text for surplus elements of a nested record.
std::string surplus_elements(std::size_t len, std::size_t fields) {
    return json::invalid_length(len, fmt::format("{} element{} in sequence", fields, fields == 1 ? "" : "s"));
}

// Visits a record nested in the options (object or array form). `required`
// lists the indexes whose absence fails; `record` names it in length texts.
Result<void> visit_nested(const Value& v, std::span<const Field> fields, std::string_view expected,
                          std::string_view record, std::span<const std::size_t> required,
                          const std::function<Result<void>(std::size_t, const Value&)>& on_field) {
    // In the array form the position is the field's index. A short array fails only at a required
    // index, and other fields keep the value they had: for removeFeatureLines the settings ["x"]
    // are enough, while [] fails at index 0.
    if (v.kind == Kind::Array) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= v.array.size()) {
                if (std::find(required.begin(), required.end(), i) != required.end()) {
                    return fail(json::invalid_length(i, record));
                }
                continue;
            }
            if (auto r = on_field(i, v.array[i]); !r) return r;
        }
        // Tested last, so a bad value in a known field is reported before the surplus.
        if (v.array.size() > fields.size()) return fail(surplus_elements(v.array.size(), fields.size()));
        return {};
    }
    std::vector<bool> seen;
    auto shape = json::visit_record(v, fields, expected, on_field, &seen);
    if (!shape) return fail(shape.error());
    // Reached only when the fields present were read without error, so a bad value is reported
    // before a missing field.
    for (std::size_t i : required) {
        if (!seen[i]) return fail(json::missing_field(fields[i].error_name.empty() ? fields[i].name : fields[i].error_name));
    }
    return {};
}

template <class T>
Result<void> assign(T& slot, Result<T> r) {
    // On an error the slot keeps its old value.
    if (!r) return fail(r.error());
    slot = std::move(*r);
    return {};
}

Result<WatermarkMode> read_mode(const Value& v) {
    // Takes "regex" as well as {"regex": null}; an object with several keys, or with a value other
    // than null, is refused.
    std::string_view name;
    if (v.kind == Kind::String) {
        name = v.string;
    } else if (v.kind == Kind::Object) {
        if (v.object.size() != 1) return fail(json::invalid_value(v, "map with a single key"));
        if (!v.object[0].second.is_null()) return fail(json::invalid_type(v.object[0].second, "unit variant"));
        name = v.object[0].first;
    } else {
        return fail(json::invalid_type(v, "string or map"));
    }
    for (std::size_t i = 0; i < MODE_NAMES.size(); ++i) {
        if (name == MODE_NAMES[i]) return static_cast<WatermarkMode>(i);
    }
    return fail(json::unknown_variant(name, MODE_NAMES));
}

Result<WatermarkField> read_watermark_field(const Value& v) {
    static constexpr std::array<Field, 4> fields = {Field{"id"}, Field{"text"}, Field{"enabled"}, Field{"mode"}};
    // The indexes of `id` and `text`. When `enabled` or `mode` is left out, the default from
    // WatermarkField stays.
    static constexpr std::array<std::size_t, 2> required = {0, 1};
    WatermarkField f;
    auto r = visit_nested(v, fields, "struct WatermarkField", "struct WatermarkField with 4 elements", required,
                          [&](std::size_t i, const Value& item) -> Result<void> {
                              switch (i) {
                                  case 0: return json::read_into(f.id, item);
                                  case 1: return json::read_into(f.text, item);
                                  case 2: return json::read_into(f.enabled, item);
                                  default: return assign(f.mode, read_mode(item));
                              }
                          });
    if (!r) return fail(r.error());
    return f;
}

// Which kind a tag names.
Result<std::size_t> read_kind(const Value& v) {
    // The answer is an index into KIND_NAMES, which read_settings switches on.
    if (v.kind != Kind::String) return fail(json::invalid_type(v, "variant identifier"));
    for (std::size_t i = 0; i < KIND_NAMES.size(); ++i) {
        if (v.string == KIND_NAMES[i]) return i;
    }
    return fail(json::unknown_variant(v.string, KIND_NAMES));
}

// Reads the settings of one variant from `rest` (an object without the tag, or
// the array after the tag) into a default-made T.
template <class T, class ReadField>
Result<ToolOptions> read_variant(const Value& rest, std::size_t kind, std::span<const Field> fields,
                                 std::span<const std::size_t> required, ReadField read_field) {
    const std::size_t n = fields.size();
    const std::string record =
        fmt::format("struct variant ToolOptions::{} with {} element{}", VARIANT_NAMES[kind], n, n == 1 ? "" : "s");
    T o;
    // `rest` is an array or an object in each case, because read_tool_options builds it that way.
    auto r = visit_nested(rest, fields, "", record, required,
                          [&](std::size_t i, const Value& v) { return read_field(o, i, v); });
    if (!r) return fail(r.error());
    return ToolOptions(std::move(o));
}

Result<ToolOptions> read_settings(std::size_t kind, const Value& rest) {
    // Index 0 is `pattern` for removeFeatureLines and `fields` for removeWatermark, without which
    // those tools would have nothing to look for.
    static constexpr std::array<std::size_t, 1> first_required = {0};
    // Each list of fields also fixes the order of the array form. Moving an entry changes which
    // setting a position stands for, and the function beside the list, which goes by the index,
    // must change with it.
    switch (kind) {
        case 0: {
            static constexpr std::array<Field, 2> fields = {Field{"end_punct", "endPunct"},
                                                            Field{"no_merge_prefix", "noMergePrefix"}};
            return read_variant<FixWrap>(rest, kind, fields, {}, [](FixWrap& o, std::size_t i, const Value& v) {
                return json::read_into(i == 0 ? o.end_punct : o.no_merge_prefix, v);
            });
        }
        case 1: {
            static constexpr std::array<Field, 1> fields = {Field{"collapse"}};
            return read_variant<RemoveBlankLines>(rest, kind, fields, {},
                                                  [](RemoveBlankLines& o, std::size_t, const Value& v) {
                                                      return json::read_into(o.collapse, v);
                                                  });
        }
        case 2: {
            static constexpr std::array<Field, 1> fields = {Field{"count"}};
            return read_variant<InsertBlankLines>(rest, kind, fields, {},
                                                  [](InsertBlankLines& o, std::size_t, const Value& v) {
                                                      return assign(o.count, json::read_usize(v));
                                                  });
        }
        case 3: {
            static constexpr std::array<Field, 1> fields = {Field{"indent"}};
            return read_variant<AddIndent>(rest, kind, fields, {}, [](AddIndent& o, std::size_t, const Value& v) {
                return json::read_into(o.indent, v);
            });
        }
        case 4:
            // A variant without settings ignores whatever stands beside the tag.
            return ToolOptions(RemoveIndent{});
        case 5: {
            static constexpr std::array<Field, 2> fields = {Field{"pattern"}, Field{"ignore_case", "ignoreCase"}};
            return read_variant<RemoveFeatureLines>(
                rest, kind, fields, first_required, [](RemoveFeatureLines& o, std::size_t i, const Value& v) {
                    return i == 0 ? json::read_into(o.pattern, v) : json::read_into(o.ignore_case, v);
                });
        }
        default: {
            static constexpr std::array<Field, 5> fields = {
                Field{"fields"}, Field{"ignore_case", "ignoreCase"},
                Field{"full_width_insensitive", "fullWidthInsensitive"}, Field{"keep_heading", "keepHeading"},
                Field{"collapse_blank", "collapseBlank"}};
            return read_variant<RemoveWatermark>(
                rest, kind, fields, first_required, [](RemoveWatermark& o, std::size_t i, const Value& v) {
                    switch (i) {
                        case 0: return assign(o.fields, read_watermark_fields(v));
                        case 1: return json::read_into(o.ignore_case, v);
                        case 2: return json::read_into(o.full_width_insensitive, v);
                        case 3: return json::read_into(o.keep_heading, v);
                        default: return json::read_into(o.collapse_blank, v);
                    }
                });
        }
    }
}

}  // namespace

// An empty list is accepted, and remove_watermark then leaves the lines as they are. The first bad
// record ends the reading, and the records before it are not handed out.
Result<std::vector<WatermarkField>> read_watermark_fields(const Value& v) {
    if (v.kind != Kind::Array) return fail(json::invalid_type(v, "a sequence"));
    std::vector<WatermarkField> out;
    out.reserve(v.array.size());
    for (const auto& item : v.array) {
        auto f = read_watermark_field(item);
        if (!f) return fail(f.error());
        out.push_back(std::move(*f));
    }
    return out;
}

Result<ToolOptions> read_tool_options(const Value& v) {
    if (v.kind == Kind::Array) {
        if (v.array.empty()) return fail(json::missing_field("kind"));
        auto kind = read_kind(v.array[0]);
        if (!kind) return fail(kind.error());
        // Without the tag the positions equal the field indexes: ["addIndent", "--"] is kind 3 and
        // leaves ["--"], whose position 0 is the indent.
        Value rest = Value::make_array(std::vector<Value>(v.array.begin() + 1, v.array.end()));
        return read_settings(*kind, rest);
    }
    if (v.kind != Kind::Object) return fail(json::invalid_type(v, "internally tagged enum ToolOptions"));
    std::optional<std::size_t> kind;
    // The settings are gathered first and read after the loop, since "kind" may stand behind the
    // settings whose meaning it decides.
    Value rest = Value::make_object();
    for (const auto& member : v.object) {
        if (member.first != "kind") {
            rest.object.push_back(member);
            continue;
        }
        // A second tag is refused even if it names the same kind.
        if (kind) return fail(json::duplicate_field("kind"));
        auto k = read_kind(member.second);
        if (!k) return fail(k.error());
        kind = *k;
    }
    if (!kind) return fail(json::missing_field("kind"));
    return read_settings(*kind, rest);
}

Result<ToolsRequest> read_tools_request(const Value& v) {
    static constexpr std::array<Field, 4> fields = {Field{"scope"}, Field{"chapterIds"}, Field{"bookId"},
                                                    Field{"options"}};
    // Optional, so that a missing scope can be told from an empty one further down. Any string
    // passes as a scope here.
    std::optional<std::string> scope;
    std::vector<std::string> chapter_ids;
    std::optional<std::string> book_id;
    std::optional<ToolOptions> options;
    std::vector<bool> seen;
    auto shape = json::visit_record(
        v, fields, "struct ToolsRequest",
        [&](std::size_t i, const Value& item) -> Result<void> {
            switch (i) {
                case 0: {
                    auto s = json::read_string(item);
                    if (!s) return fail(s.error());
                    scope = std::move(*s);
                    return {};
                }
                case 1: return assign(chapter_ids, json::read_string_list(item));
                case 2: return assign(book_id, json::read_opt_string(item));
                default: {
                    auto o = read_tool_options(item);
                    if (!o) return fail(o.error());
                    options = std::move(*o);
                    return {};
                }
            }
        },
        &seen);
    if (!shape) return fail(shape.error());
    const std::string_view record = "struct ToolsRequest with 4 elements";
    // The wording follows the form of the request: an array that is too short is reported by its
    // length, an object by the name of the missing field. 0 and 3 are the positions of `scope` and
    // `options`; the two fields between them may be left out.
    if (!scope) {
        return fail(shape->from_array ? json::invalid_length(0, record) : json::missing_field("scope"));
    }
    if (!options) {
        return fail(shape->from_array ? json::invalid_length(3, record) : json::missing_field("options"));
    }
    return ToolsRequest{std::move(*scope), std::move(chapter_ids), std::move(book_id), std::move(*options)};
}

}  // namespace kordo::core
