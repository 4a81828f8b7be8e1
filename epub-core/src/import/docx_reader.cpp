#include "epub-core/src/import/docx_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <utility>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/archive.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/import/styled_headings.hpp"
#include "epub-core/src/import/xml.hpp"
#include "epub-core/src/split_chapters.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

constexpr std::string_view NOT_DOCX = "不是有效的 Word 文档（.docx）";

struct StyleInfo {
    std::string name;
    std::optional<std::uint32_t> outline_level;
    std::optional<std::string> num_id;  // the list numbering its paragraphs take
    std::optional<std::uint32_t> num_level;
    std::optional<std::string> based_on;
    std::optional<int> half_points;  // the size it sets its text in
    std::optional<bool> bold;
};

// Where read_styles keeps the document's default text size (its own
// half_points) and its default paragraph style (based_on).
constexpr std::string_view DOC_DEFAULTS = "\x01" "defaults";

// A run property that is on unless its value says off.
bool toggled_on(const std::vector<XmlAttribute>& attrs);

// How many styles a style's line of bases is followed through: Word's own
// lines are a few deep, and a loop ends there.
constexpr int STYLE_BASES = 8;
using StyleMap = std::unordered_map<std::string, StyleInfo>;
using RelMap = std::unordered_map<std::string, std::string>;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// "+"? digits, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The value of the first attribute with this local name.
std::optional<std::string> attr(const std::vector<XmlAttribute>& attrs, std::string_view local) {
    for (const XmlAttribute& a : attrs) {
        const auto colon = a.name.find(':');
        const std::string_view n = colon == std::string::npos ? std::string_view(a.name)
                                                              : std::string_view(a.name).substr(colon + 1);
        if (n == local) return a.value;
    }
    return std::nullopt;
}

// Every event of a part; an XML error ends it. The error is answered.
template <class F>
Result<void> walk(std::string_view text, F&& on_event) {
    XmlPullReader xml(text);
    while (true) {
        auto more = xml.next();
        if (!more) return fail(more.error());
        if (!*more) return {};
        on_event(xml, xml_local_name(xml.name()));
    }
}

std::optional<std::string> read_docx_entry(Archive& archive, std::string_view name) {
    auto r = archive.read(name);
    if (!r || !*r) return std::nullopt;
    return to_valid_utf8(**r);
}

bool says_on(std::string_view value) {
    const std::string v = ascii_lower(trim(value));
    return v != "0" && v != "false" && v != "off" && v != "none";
}

bool toggled_on(const std::vector<XmlAttribute>& attrs) { return says_on(attr(attrs, "val").value_or("true")); }

StyleMap read_styles(std::string_view text) {
    StyleMap styles;
    std::optional<std::string> pending;
    StyleInfo info;
    StyleInfo defaults;
    bool in_defaults = false;
    (void)walk(text, [&](XmlPullReader& x, std::string_view name) {
        if (x.event() == XmlEvent::Start) {
            StyleInfo& into = in_defaults ? defaults : info;
            if (name == "docDefaults" && !x.empty()) {
                in_defaults = true;
            } else if (name == "sz") {
                if (auto v = parse_u32(attr(x.attributes(), "val").value_or("")); v && *v > 0 && *v <= 3276) {
                    into.half_points = static_cast<int>(*v);
                }
            } else if (name == "b") {
                into.bold = toggled_on(x.attributes());
            } else if (name == "style") {
                pending = attr(x.attributes(), "styleId");
                info = {};
                const std::string type = attr(x.attributes(), "type").value_or("paragraph");
                if (pending && type == "paragraph" && says_on(attr(x.attributes(), "default").value_or("0"))) {
                    defaults.based_on = pending;
                }
            } else if (name == "name") {
                info.name = attr(x.attributes(), "val").value_or("");
            } else if (name == "outlineLvl") {
                if (auto v = parse_u32(attr(x.attributes(), "val").value_or(""))) info.outline_level = v;
            } else if (name == "numId") {
                info.num_id = attr(x.attributes(), "val");
            } else if (name == "ilvl") {
                info.num_level = parse_u32(attr(x.attributes(), "val").value_or(""));
            } else if (name == "basedOn") {
                info.based_on = attr(x.attributes(), "val");
            }
            if (!(x.empty() && name == "style")) return;
        } else if (x.event() == XmlEvent::End && name == "docDefaults") {
            in_defaults = false;
            return;
        } else if (x.event() != XmlEvent::End || name != "style") {
            return;
        }
        if (pending) styles.insert_or_assign(*pending, info);
        pending.reset();
    });
    // A style takes the outline level and the numbering it does not set from
    // the style it is based on.
    StyleMap resolved = styles;
    for (auto& [id, style] : resolved) {
        const StyleInfo* base = &styles.at(id);
        for (int depth = 0; depth < STYLE_BASES && base->based_on; ++depth) {
            auto it = styles.find(*base->based_on);
            if (it == styles.end()) break;
            base = &it->second;
            if (!style.outline_level) style.outline_level = base->outline_level;
            if (!style.num_id) {
                style.num_id = base->num_id;
                style.num_level = base->num_level;
            }
            if (!style.half_points) style.half_points = base->half_points;
            if (!style.bold) style.bold = base->bold;
        }
    }
    resolved.insert_or_assign(std::string(DOC_DEFAULTS), defaults);
    return resolved;
}

RelMap read_relationships(std::string_view text) {
    RelMap rels;
    (void)walk(text, [&](XmlPullReader& x, std::string_view name) {
        if (x.event() != XmlEvent::Start || name != "Relationship") return;
        const auto attrs = x.attributes();
        auto id = attr(attrs, "Id");
        auto target = attr(attrs, "Target");
        if (id && target) rels.insert_or_assign(*id, *target);
    });
    return rels;
}

struct CoreProps {
    std::string title, creator, created;
};

CoreProps read_core(std::string_view text) {
    CoreProps core;
    std::string buffer;
    std::string current;
    (void)walk(text, [&](XmlPullReader& x, std::string_view name) {
        switch (x.event()) {
            case XmlEvent::Start:
                if (x.empty()) return;
                buffer.clear();
                if (name == "creator" || name == "created" || name == "title") current = name;
                return;
            case XmlEvent::Text:
                if (!current.empty()) buffer += x.text();
                return;
            case XmlEvent::End:
                if (current.empty() || name != current) return;
                (current == "creator" ? core.creator : current == "created" ? core.created : core.title) =
                    std::string(trim(buffer));
                current.clear();
                return;
            case XmlEvent::Other: return;
        }
    });
    return core;
}

// The part a relationship of this type names, resolved inside the container
// from the folder of the part the relationships belong to; none when there is
// no such relationship or it points outside or away from the container.
std::optional<std::string> related_part(std::string_view rels_text, std::string_view type, std::string_view folder) {
    std::optional<std::string> target;
    (void)walk(rels_text, [&](XmlPullReader& x, std::string_view name) {
        if (target || x.event() != XmlEvent::Start || name != "Relationship") return;
        const auto attrs = x.attributes();
        const std::string t = attr(attrs, "Type").value_or("");
        if (!t.ends_with("/" + std::string(type)) || attr(attrs, "TargetMode").value_or("") == "External") return;
        target = attr(attrs, "Target");
    });
    if (!target) return std::nullopt;
    return resolve_archive_part(folder, *target);
}

// List numbering: the levels of each abstract numbering, and the numbering
// instances paragraphs name, each with the levels it starts anew.
struct NumberingLevel {
    std::uint32_t start = 1;
    std::string format = "decimal";
    std::string text;              // "%1.", "第%1章"
    std::string suffix = " ";      // after the number: a tab or a space read as a space, or nothing
};
constexpr std::size_t NUMBERING_LEVELS = 9;
constexpr std::size_t NUMBER_TEXT_LIMIT = 255;
using NumberingLevels = std::array<NumberingLevel, NUMBERING_LEVELS>;
struct NumberingInstance {
    std::string abstract_id;
    std::map<std::uint32_t, std::uint32_t> starts;  // level -> start override
};
struct Numbering {
    std::unordered_map<std::string, NumberingLevels> abstracts;
    std::unordered_map<std::string, NumberingInstance> instances;
};

Numbering read_numbering(std::string_view text) {
    Numbering out;
    NumberingLevels* abstract = nullptr;
    NumberingInstance* instance = nullptr;
    std::optional<std::uint32_t> level, override_level;
    (void)walk(text, [&](XmlPullReader& x, std::string_view name) {
        const bool start = x.event() == XmlEvent::Start;
        if (!start) {
            if (x.event() != XmlEvent::End) return;
            if (name == "abstractNum") abstract = nullptr;
            if (name == "num") instance = nullptr;
            if (name == "lvl") level.reset();
            if (name == "lvlOverride") override_level.reset();
            return;
        }
        const auto attrs = x.attributes();
        const std::string val = attr(attrs, "val").value_or("");
        if (name == "abstractNum" && !x.empty()) {
            abstract = &out.abstracts[attr(attrs, "abstractNumId").value_or("")];
        } else if (name == "num" && !x.empty()) {
            instance = &out.instances[attr(attrs, "numId").value_or("")];
        } else if (name == "lvl" && !x.empty() && abstract && !override_level) {
            level = parse_u32(attr(attrs, "ilvl").value_or(""));
            if (level && *level >= NUMBERING_LEVELS) level.reset();
        } else if (name == "lvlOverride" && !x.empty()) {
            override_level = parse_u32(attr(attrs, "ilvl").value_or(""));
        } else if (name == "abstractNumId" && instance) {
            instance->abstract_id = val;
        } else if (name == "startOverride" && instance && override_level) {
            if (auto v = parse_u32(val)) instance->starts.insert_or_assign(*override_level, *v);
        } else if (abstract && level) {
            NumberingLevel& l = (*abstract)[*level];
            if (name == "start") {
                if (auto v = parse_u32(val)) l.start = *v;
            } else if (name == "numFmt") {
                l.format = val;
            } else if (name == "lvlText") {
                l.text = val;
            } else if (name == "suff") {
                l.suffix = val == "nothing" ? "" : " ";
            }
        }
    });
    return out;
}

// A number written in Chinese numerals: 一 … 十 … 一百零五.
std::string chinese_number(std::uint32_t n, bool financial) {
    static constexpr std::array<std::string_view, 10> PLAIN = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    static constexpr std::array<std::string_view, 10> LEGAL = {"零", "壹", "贰", "叁", "肆", "伍", "陆", "柒", "捌", "玖"};
    static constexpr std::array<std::string_view, 4> PLAIN_UNITS = {"", "十", "百", "千"};
    static constexpr std::array<std::string_view, 4> LEGAL_UNITS = {"", "拾", "佰", "仟"};
    const auto& digits = financial ? LEGAL : PLAIN;
    const auto& units = financial ? LEGAL_UNITS : PLAIN_UNITS;
    if (n == 0) return std::string(digits[0]);
    if (n >= 10000) return std::to_string(n);
    std::string out;
    bool zero = false;
    for (int u = 3; u >= 0; --u) {
        std::uint32_t power = 1;
        for (int k = 0; k < u; ++k) power *= 10;
        const std::uint32_t d = n / power % 10;
        if (d == 0) {
            zero = !out.empty();
            continue;
        }
        if (zero) out += digits[0];
        zero = false;
        // 十一, not 一十一, when ten is the highest place.
        if (!(u == 1 && d == 1 && out.empty() && !financial)) out += digits[d];
        out += units[static_cast<std::size_t>(u)];
    }
    return out;
}

std::string roman_number(std::uint32_t n) {
    static constexpr std::array<std::pair<std::uint32_t, std::string_view>, 13> PARTS = {
        {{1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"}, {40, "XL"},
         {10, "X"}, {9, "IX"}, {5, "V"}, {4, "IV"}, {1, "I"}}};
    if (n == 0 || n >= 4000) return std::to_string(n);
    std::string out;
    for (const auto& [v, s] : PARTS) {
        for (; n >= v; n -= v) out += s;
    }
    return out;
}

// A counter in a level's number format; formats not known here are written
// in digits.
std::string formatted_number(std::uint32_t n, std::string_view format) {
    static constexpr std::array<std::string_view, 10> STEMS = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"};
    if (format == "chineseCounting" || format == "chineseCountingThousand" || format == "taiwaneseCounting" ||
        format == "taiwaneseCountingThousand" || format == "japaneseCounting" || format == "ideographDigital") {
        return chinese_number(n, false);
    }
    if (format == "chineseLegalSimplified") return chinese_number(n, true);
    if (format == "ideographTraditional" && n >= 1 && n <= STEMS.size()) return std::string(STEMS[n - 1]);
    if (format == "upperRoman") return roman_number(n);
    if (format == "lowerRoman") return ascii_lower(roman_number(n));
    if ((format == "upperLetter" || format == "lowerLetter") && n >= 1 && n <= 26 * 4) {
        // a … z, aa … zz, up to zzzz; further on in digits
        const char base = format == "upperLetter" ? 'A' : 'a';
        return std::string((n - 1) / 26 + 1, static_cast<char>(base + (n - 1) % 26));
    }
    if (format == "decimalZero" && n < 10) return "0" + std::to_string(n);
    return std::to_string(n);
}

// Writes the number each numbered paragraph shows in front of its text, as
// the document's numbering counts them in order: the instances of one
// numbering count on together, and one that starts a level anew counts on
// its own. Bullets and levels without a number show nothing.
void apply_numbering(std::vector<DocxParagraph>& paragraphs, const Numbering& numbering, const StyleMap& styles) {
    std::unordered_map<std::string, std::array<std::uint32_t, NUMBERING_LEVELS>> counters;
    for (DocxParagraph& p : paragraphs) {
        const StyleInfo* style = nullptr;
        if (p.style_id) {
            if (auto it = styles.find(*p.style_id); it != styles.end()) style = &it->second;
        }
        const std::optional<std::string> id = p.num_id ? p.num_id : style ? style->num_id : std::nullopt;
        const std::uint32_t level = p.num_level ? *p.num_level : style && style->num_level ? *style->num_level : 0;
        if (!id || level >= NUMBERING_LEVELS) continue;
        const auto inst = numbering.instances.find(*id);
        if (inst == numbering.instances.end()) continue;
        const auto abs = numbering.abstracts.find(inst->second.abstract_id);
        if (abs == numbering.abstracts.end()) continue;
        const NumberingLevels& levels = abs->second;
        auto start_of = [&](std::uint32_t l) {
            auto it = inst->second.starts.find(l);
            return it != inst->second.starts.end() ? it->second : levels[l].start;
        };
        // Instances of one numbering count on together, unless one starts anew.
        const std::string counter = inst->second.starts.empty() ? "abstract:" + inst->second.abstract_id : "num:" + *id;
        auto& count = counters.try_emplace(counter).first->second;
        count[level] = count[level] == 0 ? start_of(level) : count[level] + 1;
        for (std::size_t deeper = level + 1; deeper < NUMBERING_LEVELS; ++deeper) count[deeper] = 0;
        const NumberingLevel& l = levels[level];
        // Word's own level texts are a few characters; a longer one is no number.
        if (l.format == "bullet" || l.format == "none" || l.text.size() > NUMBER_TEXT_LIMIT) continue;
        std::string label;
        for (std::size_t i = 0; i < l.text.size(); ++i) {
            if (l.text[i] == '%' && i + 1 < l.text.size() && l.text[i + 1] >= '1' && l.text[i + 1] <= '9') {
                const auto k = static_cast<std::uint32_t>(l.text[i + 1] - '1');
                if (k <= level) label += formatted_number(count[k] == 0 ? start_of(k) : count[k], levels[k].format);
                ++i;
            } else {
                label.push_back(l.text[i]);
            }
        }
        if (is_blank(label)) continue;
        label += l.suffix;
        p.text.insert(0, label);
        for (DocxNoteMark& m : p.notes) m.at += label.size();
    }
}

struct MainDocument {
    std::vector<DocxParagraph> paragraphs;
    std::map<std::string, std::string> toc_links;  // bookmark -> link text
    // Of a notes part: each note's paragraphs, by key (separators are no notes).
    std::unordered_map<std::string, std::vector<DocxParagraph>> notes;
    // Comments are not taken in; how many the text cites, so the import can say so.
    std::size_t comments = 0;
};

// The character a symbol element inserts: its code (hex) in a text font; a
// symbol font's pictures, and codes of the private use area, are no text.
std::optional<char32_t> symbol_char(std::string_view font, std::string_view code) {
    const std::string f = ascii_lower(font);
    if (f == "symbol" || f.starts_with("wingdings") || f == "webdings" || f == "marlett" || f == "mt extra") {
        return std::nullopt;
    }
    std::uint32_t c = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), c, 16);
    if (ec != std::errc() || end != code.data() + code.size() || code.empty()) return std::nullopt;
    if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF) || c > 0x10FFFF) return std::nullopt;
    return static_cast<char32_t>(c);
}

// How deep text boxes hold paragraphs inside paragraphs: a paragraph deeper
// than this goes on the one holding it, so a crafted nesting costs no more
// than its length.
constexpr std::size_t PARAGRAPH_NESTING = 16;

// A paragraph being read and the paragraphs of text boxes inside it, which
// follow it.
struct OpenParagraph {
    DocxParagraph p;
    bool skip = false;
    std::vector<DocxParagraph> inner;
};

// A formula's structure written into its paragraph's text as TeX marks it:
// a script after "^" or "_" (in braces when longer than one character), a
// fraction as (a)/(b), a root as √(x), a large operator by its sign, and
// delimiters by their characters.
class MathMarks {
public:
    bool reading() const { return !open_.empty(); }

    void start(std::string_view name, const std::vector<XmlAttribute>& attrs, bool empty, std::string& text) {
        const std::string_view parent = open_.empty() ? std::string_view() : std::string_view(open_.back().name);
        std::string_view mark;
        if (name == "chr" && parent == "naryPr") {
            text += attr(attrs, "val").value_or("∫");
            sign_due_ = false;
        } else if (name == "begChr" || name == "endChr") {
            if (parent == "dPr" && open_.size() >= 2) {
                (name == "begChr" ? open_[open_.size() - 2].begin : open_[open_.size() - 2].end) =
                    attr(attrs, "val").value_or("");
            }
        }
        if ((name == "sub" || name == "sup" || name == "e") && sign_due_ && parent == "nary") {
            text += "∫";
            sign_due_ = false;
        }
        if (name == "e" && parent == "nary") text += " ";  // what the operator runs over
        if (name == "sup") mark = "^";
        if (name == "sub") mark = "_";
        if (name == "num") mark = "(";
        if (name == "den") mark = ")/(";
        if (name == "e" && parent == "rad") mark = "√(";
        if (name == "e" && parent == "d" && !open_.back().opened) {
            text += open_.back().begin;
            open_.back().opened = true;
        }
        text += mark;
        if (name == "nary") sign_due_ = true;
        if (!empty && open_.size() < 256) open_.push_back({std::string(name), text.size(), "(", ")", false});
    }

    void end(std::string_view name, std::string& text) {
        if (open_.empty() || open_.back().name != name) return;
        const Open o = std::move(open_.back());
        open_.pop_back();
        if ((name == "sup" || name == "sub") && o.at <= text.size() && char_count(std::string_view(text).substr(o.at)) > 1) {
            text.insert(o.at, "{");
            text += "}";
        }
        if (name == "f" || name == "rad") text += ")";
        if (name == "d") text += o.end;
    }

private:
    struct Open {
        std::string name;
        std::size_t at;     // where its text begins
        std::string begin;  // a delimiter's opening and closing characters
        std::string end;
        bool opened;
    };
    std::vector<Open> open_;
    bool sign_due_ = false;  // a large operator whose sign is not written yet
};

// The paragraphs of the main document part, or of a notes part (footnotes,
// endnotes) by note. A text box's paragraphs follow the paragraph holding it;
// of the alternatives a part offers for one piece of content (a text box drawn
// as a shape and again as a fallback picture) only the first is read; text
// that tracked changes moved away or deleted is not read.
std::optional<std::uint32_t> heading_level(const DocxParagraph& p, const StyleMap& styles);

Result<MainDocument> read_main(std::string_view text, const StyleMap& styles) {
    MainDocument out;
    std::vector<OpenParagraph> open;
    std::size_t too_deep = 0;  // paragraphs open past PARAGRAPH_NESTING
    bool custom_mark = false;  // the next text is the mark of the citation before it
    std::optional<std::string> ruby;  // the guide text of a ruby being read, which follows its base
    bool in_ruby_text = false;
    unsigned runs = 0;
    bool in_text = false, in_instr = false;
    unsigned depth = 0;
    bool toc_control = false;
    std::vector<bool> fields;  // per open field: it is a table of contents
    std::optional<std::string> link;
    std::string link_text;
    bool link_stop = false;
    std::string buffer, instr;
    std::optional<std::string> note;  // key of the note being read
    bool separator = false;           // inside a separator note
    std::vector<bool> alternatives;   // per open AlternateContent: an alternative was read
    std::size_t skipped = 0;          // depth inside an alternative not read
    std::string picture_words;        // the description of the drawing being read
    MathMarks math;                   // the formula being read
    struct Run {
        std::optional<int> half_points;
        std::optional<bool> bold;
        std::size_t at = 0;  // where its text begins in its paragraph
    };
    std::vector<Run> open_runs;
    // The table of the body being read (tables inside it read as its cells'
    // text), and its row.
    std::size_t tables = 0;
    bool table_begins = false;
    std::optional<DocxParagraph> row;
    std::size_t cell_lines = 0;  // paragraphs of the cell being read
    std::size_t row_cells = 0;   // cells of the row begun
    // A table is kept as one once it ends: one that lays out the page (a
    // column of cells, or headings in its cells) reads as its paragraphs.
    std::vector<DocxParagraph> table_rows, table_paragraphs;
    std::size_t widest_row = 0;
    bool table_has_headings = false;
    // A paragraph of a table cell goes into its row: its text a line of the
    // cell, its citations and pictures where its text stands.
    auto into_row = [&](DocxParagraph& p) {
        table_paragraphs.push_back(p);
        table_has_headings = table_has_headings || heading_level(p, styles).has_value();
        if (is_blank(p.text) && p.image_ids.empty() && p.notes.empty()) return;
        if (cell_lines++ > 0) row->text.push_back('\n');
        for (DocxNoteMark& m : p.notes) {
            m.at += row->text.size();
            row->notes.push_back(std::move(m));
        }
        row->text += p.text;
        for (std::size_t i = 0; i < p.image_ids.size(); ++i) {
            row->text += fmt::format("{}{}", TABLE_PICTURE, row->image_ids.size());
            row->image_ids.push_back(std::move(p.image_ids[i]));
            row->image_alts.push_back(i < p.image_alts.size() ? std::move(p.image_alts[i]) : std::string());
        }
    };

    auto close_paragraph = [&] {
        custom_mark = false;
        if (open.empty()) return;
        OpenParagraph done = std::move(open.back());
        open.pop_back();
        if (separator && open.empty()) return;
        if (open.empty() && !note && row) {
            if (!done.skip) into_row(done.p);
            for (DocxParagraph& p : done.inner) into_row(p);
            return;
        }
        std::vector<DocxParagraph>& into =
            !open.empty() ? open.back().inner : note ? out.notes[*note] : out.paragraphs;
        if (!done.skip) into.push_back(std::move(done.p));
        for (DocxParagraph& p : done.inner) into.push_back(std::move(p));
    };
    auto top = [&]() -> DocxParagraph* { return open.empty() ? nullptr : &open.back().p; };

    auto ok = walk(text, [&](XmlPullReader& x, std::string_view name) {
        if (skipped > 0) {
            if (x.event() == XmlEvent::Start && !x.empty()) ++skipped;
            if (x.event() == XmlEvent::End) --skipped;
            return;
        }
        if (!open.empty() && (name == "oMath" || math.reading())) {
            if (x.event() == XmlEvent::Start) math.start(name, x.attributes(), x.empty(), open.back().p.text);
            if (x.event() == XmlEvent::End) math.end(name, open.back().p.text);
        }
        if (x.event() == XmlEvent::Start) {
            const bool empty = x.empty();
            DocxParagraph* p = top();
            if ((name == "moveFrom" || name == "del") && !empty) {
                skipped = 1;  // text a tracked change moved away or deleted is no longer the document's
            } else if (name == "AlternateContent" && !empty) {
                alternatives.push_back(false);
            } else if ((name == "Choice" || name == "Fallback") && !empty && !alternatives.empty()) {
                if (alternatives.back()) skipped = 1;
                alternatives.back() = true;
            } else if ((name == "footnote" || name == "endnote") && !empty) {
                const std::string type = attr(x.attributes(), "type").value_or("normal");
                separator = type != "normal";
                note = fmt::format("{}:{}", name, attr(x.attributes(), "id").value_or(""));
            } else if (name == "tbl" && !empty && (tables > 0 || (open.empty() && !note))) {
                if (tables++ == 0) table_begins = true;
            } else if (name == "tr" && !empty && tables == 1) {
                row = DocxParagraph{};
                row->table_row = true;
                row->first_row = std::exchange(table_begins, false);
                row_cells = 0;
            } else if (name == "tc" && !empty && tables == 1 && row) {
                if (row_cells++ > 0) row->text += TABLE_CELL;
                cell_lines = 0;
            } else if (name == "p") {
                if (!empty && open.size() >= PARAGRAPH_NESTING) {
                    ++too_deep;
                } else if (!empty) {
                    open.push_back({DocxParagraph{}, toc_control, {}});
                    // A table of contents field runs over the paragraphs of
                    // its lines: none of them is text of the document, once
                    // the field is seen to end.
                    open.back().p.contents_line = std::find(fields.begin(), fields.end(), true) != fields.end();
                }
            } else if (name == "r" && !empty) {
                ++runs;
                if (open_runs.size() < 64) open_runs.push_back({std::nullopt, std::nullopt, p ? p->text.size() : 0});
            } else if ((name == "sz" || name == "b") && runs > 0 && !open_runs.empty()) {
                if (name == "b") open_runs.back().bold = toggled_on(x.attributes());
                const auto v = name == "sz" ? parse_u32(attr(x.attributes(), "val").value_or("")) : std::nullopt;
                if (v && *v > 0 && *v <= 3276) open_runs.back().half_points = static_cast<int>(*v);
            } else if (name == "t" && !empty) {
                in_text = true;
                buffer.clear();
            } else if (name == "br" || name == "cr") {
                if (runs > 0 && p) p->text.push_back('\n');
            } else if (name == "rt" && !empty) {
                in_ruby_text = true;
                ruby = std::string();
            } else if (name == "sym") {
                if (runs > 0 && p) {
                    if (auto c = symbol_char(attr(x.attributes(), "font").value_or(""),
                                             attr(x.attributes(), "char").value_or(""))) {
                        append_utf8(p->text, *c);
                    }
                }
            } else if (name == "noBreakHyphen") {
                if (runs > 0 && p) p->text.push_back('-');
            } else if (name == "tab") {
                if (link) link_stop = true;
                if (runs > 0 && p) p->text.push_back(' ');
            } else if (name == "sdt" && !empty) {
                ++depth;
            } else if (name == "docPartGallery") {
                const std::string v = ascii_lower(attr(x.attributes(), "val").value_or(""));
                if (contains(v, "table of contents") || contains(v, "toc")) toc_control = true;
            } else if (name == "pStyle") {
                const std::string id = attr(x.attributes(), "val").value_or("");
                auto it = styles.find(id);
                const std::string_view style_name = it == styles.end() ? std::string_view() : it->second.name;
                if (p) {
                    if (is_toc_style(id, style_name)) open.back().skip = true;
                    p->style_id = id;
                }
            } else if (name == "outlineLvl") {
                if (auto v = parse_u32(attr(x.attributes(), "val").value_or("")); v && p) p->outline_level = v;
            } else if (name == "numId") {
                if (p) p->num_id = attr(x.attributes(), "val");
            } else if (name == "ilvl") {
                if (p) p->num_level = parse_u32(attr(x.attributes(), "val").value_or(""));
            } else if (name == "bookmarkStart") {
                if (p) {
                    if (auto n = attr(x.attributes(), "name")) p->bookmarks.push_back(*n);
                }
            } else if (name == "hyperlink" && !empty) {
                auto anchor = attr(x.attributes(), "anchor");
                if (anchor && anchor->starts_with("_Toc")) {
                    link = *anchor;
                    link_text.clear();
                    link_stop = false;
                }
            } else if (name == "fldChar") {
                const std::string type = attr(x.attributes(), "fldCharType").value_or("");
                if (type == "begin" && fields.size() < PARAGRAPH_NESTING) fields.push_back(false);
                if (type == "end" && !fields.empty()) fields.pop_back();
            } else if (name == "instrText" && !empty) {
                in_instr = true;
                instr.clear();
            } else if (name == "footnoteReference" || name == "endnoteReference") {
                if (p) {
                    const std::string_view kind = name == "footnoteReference" ? "footnote" : "endnote";
                    const std::string id = attr(x.attributes(), "id").value_or("");
                    p->notes.push_back({p->text.size(), fmt::format("{}:{}", kind, id), 0, false, {}});
                    const std::string own = attr(x.attributes(), "customMarkFollows").value_or("");
                    custom_mark = own == "1" || own == "true" || own == "on";
                }
            } else if (name == "commentReference") {
                ++out.comments;
            } else if (name == "docPr" || name == "shape") {
                // What the drawing (or the VML shape) that holds a picture says it shows.
                picture_words = std::string(trim(attr(x.attributes(), name == "shape" ? "alt" : "descr").value_or("")));
                if (picture_words.empty() && name == "docPr") {
                    picture_words = std::string(trim(attr(x.attributes(), "title").value_or("")));
                }
            } else if (name == "blip" || name == "imagedata") {
                // A drawing's picture, or a VML shape's in older documents.
                if (p) {
                    if (auto id = attr(x.attributes(), name == "blip" ? "embed" : "id")) {
                        if (picture_words.empty() && name == "imagedata") {
                            picture_words = std::string(trim(attr(x.attributes(), "title").value_or("")));
                        }
                        p->image_ids.push_back(*id);
                        p->image_alts.resize(p->image_ids.size() - 1);
                        p->image_alts.push_back(std::move(picture_words));
                    }
                }
                picture_words.clear();
            }
        } else if (x.event() == XmlEvent::Text) {
            if (in_text) {
                const std::string t = x.text();
                buffer += t;
                if (link && !link_stop) link_text += t;
            }
            if (in_instr) instr += x.text();
        } else if (x.event() == XmlEvent::End) {
            if (name == "tr" && tables == 1 && row) {
                widest_row = std::max(widest_row, row_cells);
                table_rows.push_back(std::move(*row));
                row.reset();
            } else if (name == "tbl" && tables > 0 && --tables == 0) {
                const bool grid = widest_row >= 2 && !table_has_headings;
                for (DocxParagraph& p : grid ? table_rows : table_paragraphs) out.paragraphs.push_back(std::move(p));
                table_rows.clear();
                table_paragraphs.clear();
                widest_row = 0;
                table_has_headings = false;
            }
            if (name == "p") {
                if (too_deep > 0) {
                    --too_deep;
                } else {
                    close_paragraph();
                }
            } else if (name == "r") {
                if (runs > 0) --runs;
                if (!open_runs.empty()) {
                    const Run r = open_runs.back();
                    open_runs.pop_back();
                    DocxParagraph* p = top();
                    if (p && r.at < p->text.size() && !is_blank(std::string_view(p->text).substr(r.at))) {
                        if (r.half_points) {
                            p->run_half_points = std::min(p->run_half_points.value_or(*r.half_points), *r.half_points);
                        } else {
                            p->style_sized_text = true;
                        }
                        if (!r.bold) p->style_weighted_text = true;
                        if (r.bold && !*r.bold) p->plain_text = true;
                    }
                }
            } else if (name == "t" && in_ruby_text) {
                if (ruby) *ruby += buffer;
                buffer.clear();
                in_text = false;
            } else if (name == "rt") {
                in_ruby_text = false;
            } else if (name == "rubyBase") {
                // A phonetic guide reads after its base, in brackets: 汉（hàn）.
                if (ruby && !is_blank(*ruby) && !open.empty()) open.back().p.text += "（" + std::string(trim(*ruby)) + "）";
                ruby.reset();
            } else if (name == "t") {
                if (in_text && !open.empty()) {
                    DocxParagraph& p = open.back().p;
                    p.text += buffer;
                    // The text after a citation with a mark of its own is that mark.
                    if (custom_mark && !p.notes.empty() && p.notes.back().custom.empty()) {
                        p.notes.back().custom = std::string(trim(buffer));
                    }
                    custom_mark = false;
                }
                buffer.clear();
                in_text = false;
            } else if (name == "AlternateContent") {
                if (!alternatives.empty()) alternatives.pop_back();
            } else if (name == "footnote" || name == "endnote") {
                note.reset();
                separator = false;
            } else if (name == "sdt") {
                if (depth <= 1) toc_control = false;
                if (depth > 0) --depth;
            } else if (name == "instrText") {
                if (in_instr) {
                    const std::string up = to_upper_ascii(instr);
                    if ((contains(up, "TOC ") || contains(up, "TOC\\")) && !open.empty()) {
                        open.back().skip = true;
                        if (!fields.empty()) fields.back() = true;
                        // The heading right above the contents that says it
                        // is the contents ("目录", "Table of Contents") goes with it.
                        std::vector<DocxParagraph>& before = open.size() > 1 ? open[open.size() - 2].inner
                                                             : note                ? out.notes[*note]
                                                                                   : out.paragraphs;
                        if (!before.empty() && before.back().image_ids.empty() &&
                            is_contents_heading(trim(before.back().text))) {
                            before.pop_back();
                        }
                    }
                    if (contains(up, "PAGEREF") && link) link_stop = true;
                }
                instr.clear();
                in_instr = false;
            } else if (name == "hyperlink") {
                if (link) {
                    const std::string_view t = trim(link_text);
                    if (!t.empty()) out.toc_links.insert_or_assign(*link, std::string(t));
                }
                link.reset();
            }
        }
    });
    if (!ok) return fail("Word 文档内容解析失败：" + ok.error());
    // A table that never ends (a damaged document) keeps its paragraphs.
    for (DocxParagraph& p : table_paragraphs) out.paragraphs.push_back(std::move(p));
    // A contents field that never ends (a damaged document) leaves out nothing.
    if (std::find(fields.begin(), fields.end(), true) == fields.end()) {
        auto drop_contents = [](std::vector<DocxParagraph>& v) {
            std::erase_if(v, [](const DocxParagraph& p) { return p.contents_line; });
        };
        drop_contents(out.paragraphs);
        for (auto& [key, paragraphs] : out.notes) drop_contents(paragraphs);
    }
    return out;
}

constexpr std::array<std::string_view, 9> NUMERALS = {"一", "二", "三", "四", "五", "六", "七", "八", "九"};

// The heading level a paragraph style names, or the style it is based on.
std::optional<std::uint32_t> style_heading_level(const std::string& id, const StyleMap& styles, int depth) {
    auto it = styles.find(id);
    const StyleInfo none;
    const StyleInfo& style = it == styles.end() ? none : it->second;
    if (is_toc_style(id, style.name)) return std::nullopt;
    if (style.outline_level && *style.outline_level < 9) return *style.outline_level + 1;
    const std::string n = strip_spaces(style.name);
    for (std::uint32_t level = 1; level <= 9; ++level) {
        const std::string_view numeral = NUMERALS[level - 1];
        const std::string digit = std::to_string(level);
        if (n.starts_with(std::string(numeral) + "级标题") || n.starts_with(digit + "级标题") || n == "标题" + digit ||
            n == "标题" + std::string(numeral)) {
            return level;
        }
    }
    const std::string lname = strip_spaces(ascii_lower(style.name));
    const std::string lid = strip_spaces(ascii_lower(id));
    for (const std::string* s : {&lname, &lid}) {
        for (std::uint32_t level = 1; level <= 9; ++level) {
            if (*s == "heading" + std::to_string(level)) return level;
        }
    }
    if (auto v = parse_u32(trim(id)); v && *v >= 1 && *v <= 9 && contains(style.name, "标题")) return *v;
    if (style.based_on && depth < STYLE_BASES) return style_heading_level(*style.based_on, styles, depth + 1);
    return std::nullopt;
}

std::optional<std::uint32_t> heading_level(const DocxParagraph& p, const StyleMap& styles) {
    const std::string id = p.style_id.value_or("");
    auto it = styles.find(id);
    if (is_toc_style(id, it == styles.end() ? std::string_view() : std::string_view(it->second.name))) {
        return std::nullopt;
    }
    if (p.outline_level && *p.outline_level < 9) return *p.outline_level + 1;
    return style_heading_level(id, styles, 0);
}

// The size (half points) and weight a paragraph's text is set in: its
// runs' own, else its style's (the default paragraph style's when it names
// none), else the document's defaults.
std::pair<int, bool> paragraph_font(const DocxParagraph& p, const StyleMap& styles) {
    const auto defaults = styles.find(std::string(DOC_DEFAULTS));
    const StyleInfo* d = defaults == styles.end() ? nullptr : &defaults->second;
    const std::string id = p.style_id.value_or(d && d->based_on ? *d->based_on : "");
    const auto it = styles.find(id);
    const StyleInfo* style = it == styles.end() ? nullptr : &it->second;
    const int style_half = style && style->half_points ? *style->half_points
                           : d && d->half_points       ? *d->half_points
                                                       : 20;
    const bool style_bold = style && style->bold.value_or(false);
    int half = p.run_half_points.value_or(style_half);
    if (p.style_sized_text) half = std::min(half, style_half);
    return {half, !p.plain_text && (!p.style_weighted_text || style_bold)};
}

// A document that marks no heading by style or outline level but sets its
// headings as short paragraphs of clearly larger (or larger and bold) text
// than its body: those paragraphs are headings, their level by their size.
void mark_styled_headings(std::vector<DocxParagraph>& paragraphs, const StyleMap& styles) {
    PageFonts page;
    std::vector<std::pair<DocxParagraph*, StyledBlock>> blocks;
    for (DocxParagraph& p : paragraphs) {
        const std::size_t chars = char_count(strip_spaces(trim(p.text)));
        if (chars == 0) continue;
        const auto [half, bold] = paragraph_font(p, styles);
        page.chars_by_size[half] += chars;
        if (p.table_row) continue;  // a table's row is no heading
        blocks.push_back({&p, {nullptr, half, bold, chars}});
        page.blocks.push_back(blocks.back().second);
    }
    HeadingStyles seen;
    seen.add_page(page);
    seen.settle();
    for (auto& [p, block] : blocks) {
        if (auto level = seen.level_of(block)) p->heading_level = static_cast<std::uint32_t>(*level);
    }
}

struct Group {
    std::string heading;  // the heading paragraph's text
    std::string title;    // the same with the numbers of the notes it cites where they stand
    std::vector<DocxParagraph> paragraphs;
    int rank = 0;  // 0: the leading group without title
};

}  // namespace

std::string strip_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const char32_t c = next_char(text, pos);
        if (c != U' ' && c != U'\u3000') out.append(text.substr(at, pos - at));
    }
    return out;
}

bool is_toc_style(std::string_view style_id, std::string_view style_name) {
    const std::array<std::string, 2> texts = {strip_spaces(ascii_lower(style_id)), strip_spaces(ascii_lower(style_name))};
    for (const std::string& t : texts) {
        if (t == "toc" || t == "tocheading") return true;
        if (t.size() == 4 && t.starts_with("toc") && t[3] >= '1' && t[3] <= '9') return true;
    }
    for (const std::string& t : texts) {
        if (contains(t, "目录") || contains(t, "tableofcontents")) return true;
    }
    return false;
}

std::optional<std::string> docx_image_src(DocxImages& pics, std::string_view rel_id) {
    auto it = pics.relationships.find(std::string(rel_id));
    if (it == pics.relationships.end()) {
        pics.warnings.push_back("找不到图片关系：" + std::string(rel_id));
        return std::nullopt;
    }
    std::string target = it->second;
    std::replace(target.begin(), target.end(), '\\', '/');
    std::string path;
    const std::string_view t = trim(target);
    for (std::size_t start = 0; start <= t.size();) {
        std::size_t end = t.find('/', start);
        if (end == std::string_view::npos) end = t.size();
        const std::string_view seg = t.substr(start, end - start);
        if (!seg.empty() && seg != "." && seg != "..") {
            if (!path.empty()) path.push_back('/');
            path += seg;
        }
        start = end + 1;
    }
    if (path.empty()) {
        pics.warnings.push_back(fmt::format("图片关系 {} 的目标路径无效", rel_id));
        return std::nullopt;
    }
    if (pics.imported.contains(path)) return path;
    if (pics.refused.contains(path)) return std::nullopt;
    std::optional<std::string> bytes;
    for (const std::string& candidate : {"word/" + path, path}) {
        if (auto r = pics.archive.read(candidate); r && *r && !(*r)->empty()) {
            bytes = std::move(**r);
            break;
        }
    }
    if (!bytes) {
        pics.warnings.push_back("图片读取失败：" + path);
        return std::nullopt;
    }
    // A picture is what its content is, whatever its part's name says.
    auto img = checked_image(path, std::move(*bytes), pics.warnings);
    if (!img) {
        pics.refused.insert(path);
        return std::nullopt;
    }
    pics.images.push_back(std::move(*img));
    pics.imported.insert(path);
    return path;
}

namespace {

// A paragraph's text trimmed, with each cited note's number where it
// stands: as markup, the text escaped and the number raised; else plain, as
// a chapter title holds it (a heading's text leaves the chapter for its
// title, so the marks of the notes it cites go with it, or they would be lost).
std::string with_note_numbers(const DocxParagraph& p, std::string_view text, bool markup) {
    const std::size_t begin = static_cast<std::size_t>(text.data() - p.text.data());
    const std::size_t end = begin + text.size();
    auto piece = [&](std::size_t from, std::size_t to) {
        const std::string_view part = std::string_view(p.text).substr(from, to - from);
        return markup ? escape_xml(part) : std::string(part);
    };
    std::string out;
    std::size_t pos = begin;
    for (const DocxNoteMark& m : p.notes) {
        if (m.number == 0) continue;
        const std::size_t at = std::clamp(m.at, pos, end);
        out += piece(pos, at);
        out += markup ? fmt::format("<sup>{}</sup>", m.number) : std::to_string(m.number);
        pos = at;
    }
    return out + piece(pos, end);
}

bool cites_notes(const DocxParagraph& p) {
    return std::any_of(p.notes.begin(), p.notes.end(), [](const DocxNoteMark& m) { return m.number > 0; });
}

}  // namespace

namespace {

// A paragraph's pictures, each a paragraph of its own, with what the
// document says each shows (its description) as its alt text.
std::string docx_pictures_html(const DocxParagraph& p, DocxImages& pics) {
    std::string out;
    for (std::size_t i = 0; i < p.image_ids.size(); ++i) {
        const auto src = docx_image_src(pics, p.image_ids[i]);
        if (!src) continue;
        const std::string_view alt = i < p.image_alts.size() ? std::string_view(p.image_alts[i]) : "";
        out += fmt::format("<p><img src=\"{}\" alt=\"{}\"/></p>", *src, escape_xml(alt));
    }
    return out;
}

// A table's row: a cell for each of its parts, the lines of a cell parted
// by line breaks, its pictures where they stand.
std::string docx_row_html(const DocxParagraph& p, DocxImages& pics) {
    const std::string body = with_note_numbers(p, p.text, true);
    std::string out = "<tr>";
    std::size_t from = 0;
    while (from <= body.size()) {
        const std::size_t end = std::min(body.find(TABLE_CELL, from), body.size());
        std::string cell;
        const std::string_view part = trim(std::string_view(body).substr(from, end - from));
        for (std::size_t i = 0; i < part.size();) {
            if (part[i] == '\n') {
                cell += "<br/>";
                ++i;
            } else if (part.substr(i, TABLE_PICTURE.size()) == TABLE_PICTURE) {
                std::size_t k = i + TABLE_PICTURE.size();
                std::size_t n = 0;
                while (k < part.size() && part[k] >= '0' && part[k] <= '9' && n < 100000) n = n * 10 + static_cast<std::size_t>(part[k++] - '0');
                if (n < p.image_ids.size()) {
                    if (auto src = docx_image_src(pics, p.image_ids[n])) {
                        const std::string_view alt = n < p.image_alts.size() ? std::string_view(p.image_alts[n]) : "";
                        cell += fmt::format("<img src=\"{}\" alt=\"{}\"/>", *src, escape_xml(alt));
                    }
                }
                i = k;
            } else {
                cell.push_back(part[i++]);
            }
        }
        out += "<td>" + cell + "</td>";
        from = end + TABLE_CELL.size();
    }
    return out + "</tr>";
}

}  // namespace

std::string docx_chapter_html(std::string_view title, const std::vector<DocxParagraph>& paragraphs, DocxImages& pics,
                              const DocxNotes& notes) {
    std::string out;
    const std::string_view t_title = trim(title);
    bool first = true;
    std::vector<const DocxNoteMark*> cited;
    bool in_table = false;
    for (const DocxParagraph& p : paragraphs) {
        if (in_table && (!p.table_row || p.first_row)) {
            out += "</table>";
            in_table = false;
        }
        if (p.table_row) {
            if (!in_table) out += "<table>";
            in_table = true;
            out += docx_row_html(p, pics);
            for (const DocxNoteMark& m : p.notes) {
                if (m.first && (m.number > 0 || !m.custom.empty())) cited.push_back(&m);
            }
            continue;
        }
        const std::string_view text = trim(p.text);
        bool write_text = !text.empty() || cites_notes(p);
        if (!text.empty() && first) {
            first = false;
            if (!t_title.empty() && t_title.ends_with(text)) write_text = false;
        }
        if (write_text) {
            const std::string body = with_note_numbers(p, text, true);
            if (p.heading_level) {
                const std::string tag = *p.heading_level >= 1 && *p.heading_level <= 5
                                            ? fmt::format("h{}", *p.heading_level)
                                            : std::string("h6");
                out += fmt::format("<{0}>{1}</{0}>", tag, body);
            } else {
                out += "<p>" + body + "</p>";
            }
        }
        for (const DocxNoteMark& m : p.notes) {
            if (m.first && (m.number > 0 || !m.custom.empty())) cited.push_back(&m);
        }
        out += docx_pictures_html(p, pics);
    }
    if (in_table) out += "</table>";
    for (const DocxNoteMark* m : cited) {
        auto it = notes.find(m->key);
        if (it == notes.end()) continue;
        std::string lead = m->custom.empty() ? fmt::format("<sup>{}</sup> ", m->number)
                                             : "<sup>" + escape_xml(m->custom) + "</sup> ";
        for (const DocxParagraph& p : it->second) {
            if (!p.text.empty() || !lead.empty()) out += "<p>" + lead + escape_xml(p.text) + "</p>";
            lead.clear();
            out += docx_pictures_html(p, pics);
        }
    }
    return out;
}

namespace {

// "文档中的 8 条脚注、1 条批注未导入", or none when nothing was left out.
std::optional<std::string> notes_left_out(std::size_t footnotes, std::size_t endnotes, std::size_t comments) {
    std::string kinds;
    for (const auto& [n, kind] : {std::pair{footnotes, "脚注"}, {endnotes, "尾注"}, {comments, "批注"}}) {
        if (n == 0) continue;
        if (!kinds.empty()) kinds += "、";
        kinds += fmt::format("{} 条{}", n, kind);
    }
    if (kinds.empty()) return std::nullopt;
    return "文档中的 " + kinds + "未导入";
}

// The footnotes and endnotes parts the main document names: each note's
// paragraphs that hold text or pictures, by key. A note's pictures are named
// through its part's relationships, which join the document's map under ids
// of their own ("word/footnotes.xml#rId1").
DocxNotes read_notes(Archive& archive, std::string_view rels_text, const StyleMap& styles, RelMap& rels) {
    DocxNotes notes;
    for (const std::string_view type : {"footnotes", "endnotes"}) {
        const auto part = related_part(rels_text, type, "word");
        if (!part) continue;
        const auto text = read_docx_entry(archive, *part);
        if (!text) continue;
        auto read = read_main(*text, styles);
        if (!read) continue;
        const auto slash = part->rfind('/');
        const std::string folder = slash == std::string::npos ? "" : part->substr(0, slash + 1);
        const std::string file = slash == std::string::npos ? *part : part->substr(slash + 1);
        const RelMap part_rels =
            read_relationships(read_docx_entry(archive, folder + "_rels/" + file + ".rels").value_or(""));
        for (auto& [key, paragraphs] : read->notes) {
            std::vector<DocxParagraph>& kept = notes[key];
            for (DocxParagraph& p : paragraphs) {
                if (is_blank(p.text) && p.image_ids.empty()) continue;
                p.text = std::string(trim(p.text));
                for (std::string& id : p.image_ids) {
                    const std::string own = *part + "#" + id;
                    if (auto it = part_rels.find(id); it != part_rels.end()) rels.insert_or_assign(own, it->second);
                    id = own;
                }
                kept.push_back(std::move(p));
            }
        }
    }
    return notes;
}

// Numbers the notes the paragraphs cite, in citing order; a note cited again
// keeps its number, and one cited with a mark of its own takes none.
// Answers how many citations of footnotes and endnotes name no note the
// document holds.
std::pair<std::size_t, std::size_t> number_notes(std::vector<DocxParagraph>& paragraphs, const DocxNotes& notes) {
    std::unordered_map<std::string, std::uint32_t> numbers;
    std::unordered_set<std::string> marked;  // notes cited with a mark of their own
    std::size_t lost_foot = 0, lost_end = 0;
    for (DocxParagraph& p : paragraphs) {
        for (DocxNoteMark& m : p.notes) {
            auto it = notes.find(m.key);
            if (it == notes.end()) {
                ++(m.key.starts_with("footnote") ? lost_foot : lost_end);
                continue;
            }
            if (it->second.empty()) continue;  // a note without text or pictures
            if (!m.custom.empty()) {
                m.first = marked.insert(m.key).second;
                continue;
            }
            auto [number, fresh] = numbers.try_emplace(m.key, static_cast<std::uint32_t>(numbers.size() + 1));
            m.number = number->second;
            m.first = fresh;
        }
    }
    return {lost_foot, lost_end};
}

}  // namespace

Result<ImportedDocument> read_docx(std::string_view bytes) {
    auto archive = Archive::open(bytes, BOOK_ARCHIVE_LIMITS);
    if (!archive) return fail(std::string(NOT_DOCX));
    auto main_text = read_docx_entry(*archive, "word/document.xml");
    if (archive->limit_error()) return fail("Word 文档超出安全限制：" + *archive->limit_error());
    if (!main_text) return fail(std::string(NOT_DOCX));

    const StyleMap styles = read_styles(read_docx_entry(*archive, "word/styles.xml").value_or(""));
    const std::string rels_text = read_docx_entry(*archive, "word/_rels/document.xml.rels").value_or("");
    RelMap rels = read_relationships(rels_text);
    const DocxNotes notes = read_notes(*archive, rels_text, styles, rels);
    const auto numbering_part = related_part(rels_text, "numbering", "word");
    const Numbering numbering =
        read_numbering(numbering_part ? read_docx_entry(*archive, *numbering_part).value_or("") : "");
    const CoreProps core = read_core(read_docx_entry(*archive, "docProps/core.xml").value_or(""));
    if (archive->limit_error()) return fail("Word 文档超出安全限制：" + *archive->limit_error());

    auto main = read_main(*main_text, styles);
    if (!main) return fail(main.error());
    std::vector<DocxParagraph>& paragraphs = main->paragraphs;
    const auto [lost_foot, lost_end] = number_notes(paragraphs, notes);
    apply_numbering(paragraphs, numbering, styles);

    if (!main->toc_links.empty()) {
        for (DocxParagraph& p : paragraphs) {
            const std::string text(trim(p.text));
            for (const std::string& b : p.bookmarks) {
                auto it = main->toc_links.find(b);
                if (it != main->toc_links.end() && (text.empty() || contains(it->second, text))) {
                    p.text = it->second;
                    break;
                }
            }
        }
    }

    std::map<std::uint32_t, std::size_t> counts;
    for (DocxParagraph& p : paragraphs) {
        p.heading_level = heading_level(p, styles);
        if (p.heading_level && !is_blank(p.text)) ++counts[*p.heading_level];
    }
    if (counts.empty()) {
        mark_styled_headings(paragraphs, styles);
        for (const DocxParagraph& p : paragraphs) {
            if (p.heading_level && !is_blank(p.text)) ++counts[*p.heading_level];
        }
    }
    auto count = [&](std::uint32_t level) { return counts.contains(level) ? counts.at(level) : std::size_t{0}; };
    std::vector<std::uint32_t> top;
    std::optional<std::uint32_t> second;
    if (!counts.empty()) {
        // Counted from the highest level the document uses, whichever that
        // is (a converter may give its first heading style outline level 2).
        const std::uint32_t l1 = counts.begin()->first;
        const std::size_t c1 = count(l1), c2 = count(l1 + 1), c3 = count(l1 + 2);
        if (c1 >= 2) {
            top = {l1};
            if (c2 >= 2) second = l1 + 1;
        } else if (c2 >= 2) {
            top = {l1 + 1};
            if (c3 >= 2) second = l1 + 2;
        } else {
            top = {l1};
            if (c2 == 1) top.push_back(l1 + 1);
        }
    }

    std::vector<Group> groups;
    for (DocxParagraph& p : paragraphs) {
        const std::string_view t = trim(p.text);
        int rank = 0;
        if (p.heading_level && !t.empty()) {
            if (std::find(top.begin(), top.end(), *p.heading_level) != top.end()) rank = 1;
            else if (second && *p.heading_level == *second) rank = 2;
        }
        if (rank > 0) {
            groups.push_back({std::string(t), with_note_numbers(p, t, false), {}, rank});
        } else if (groups.empty()) {
            groups.push_back({"", "", {}, 0});
        }
        groups.back().paragraphs.push_back(std::move(p));
    }

    ImportedDocument doc;
    DocxImages pics{*archive, rels, doc.images, {}, {}, doc.warnings};
    const bool any_heading = std::any_of(groups.begin(), groups.end(), [](const Group& g) { return g.rank > 0; });
    if (!any_heading) {
        doc.warnings.emplace_back("文档里没有识别到标题样式，整篇作为一章");
        std::vector<DocxParagraph> all;
        for (Group& g : groups) {
            for (DocxParagraph& p : g.paragraphs) all.push_back(std::move(p));
        }
        std::string title(trim(core.title));
        if (title.empty()) title = "正文";
        std::string html = docx_chapter_html(title, all, pics, notes);
        doc.chapters.push_back({std::move(title), std::move(html), "ch1", std::nullopt, 1});
    } else {
        std::optional<std::string> latest_top;
        for (const Group& g : groups) {
            const std::string key = fmt::format("ch{}", doc.chapters.size() + 1);
            std::string html = docx_chapter_html(g.heading, g.paragraphs, pics, notes);
            if (g.rank == 0) {
                if (is_blank(html)) continue;
                doc.chapters.push_back({"前言", std::move(html), key, std::nullopt, 1});
                latest_top = key;
            } else if (g.rank == 2 && latest_top) {
                doc.chapters.push_back({g.title, std::move(html), key, latest_top, 2});
            } else {
                doc.chapters.push_back({g.title, std::move(html), key, std::nullopt, 1});
                latest_top = key;
            }
        }
    }
    if (archive->limit_error()) return fail("Word 文档超出安全限制：" + *archive->limit_error());
    if (auto left_out = notes_left_out(lost_foot, lost_end, main->comments)) doc.warnings.push_back(std::move(*left_out));

    doc.meta.title = std::string(trim(core.title));
    doc.meta.date = std::string(trim(core.created));
    std::string sample;
    for (const std::string& t : leading_chapter_texts(doc.chapters, 2)) {
        if (!sample.empty()) sample.push_back('\n');
        sample += t;
    }
    doc.meta.author = detect_author(std::nullopt, sample, core.creator);
    return doc;
}

}  // namespace kordo::core
