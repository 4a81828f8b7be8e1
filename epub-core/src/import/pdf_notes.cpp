#include "epub-core/src/import/pdf_notes.hpp"

#include <algorithm>
#include <map>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_line_join.hpp"

namespace kordo::core {

namespace {

bool placed(const PdfNoteLine& l) { return std::isfinite(l.y) && std::isfinite(l.x) && std::isfinite(l.size) && l.size > 0; }

// A mark's text: a few narrow signs (digits, letters, an asterisk, a dagger).
bool mark_like(std::string_view text) {
    if (text.empty() || char_count(text) > 4) return false;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_char(text, pos);
        const bool sign = c == U'*' || c == U'\u2020' || c == U'\u2021' || c == U'\u00A7';
        if (!sign && (c <= U' ' || c > U'~')) return false;
    }
    return true;
}

// Where a line ends at the most when nothing measured it: a wide character an
// em, a narrow one three quarters, a little more for justified spacing.
float end_of(const PdfNoteLine& l) {
    if (std::isfinite(l.end)) return l.end;
    float ems = 0;
    for (std::size_t pos = 0; pos < l.text.size();) {
        const char32_t c = next_char(l.text, pos);
        ems += c >= 0x2E80 ? 1.0f : 0.75f;
    }
    return l.x + 1.12f * ems * l.size;
}

// The lines of a note band, top down, read column by column: a page of two
// columns sets its notes under each column, a note cut at one column's foot
// going on at the next one's top. A column of the band starts where a line
// starts right of where every line starting left of it ends, beside one of
// them on its baseline (a gutter runs down the band there).
std::vector<float> band_columns(const std::vector<PdfNoteLine>& lines, const std::vector<std::size_t>& band) {
    std::vector<float> starts;
    for (std::size_t k : band) {
        const PdfNoteLine& l = lines[k];
        if (!std::isfinite(l.x)) return {};
        bool beside = false, clear = true;
        for (std::size_t j : band) {
            const PdfNoteLine& o = lines[j];
            if (!(o.x < l.x - l.size)) continue;
            if (end_of(o) > l.x) clear = false;
            if (std::fabs(o.y - l.y) <= 0.25f * l.size) beside = true;
        }
        if (beside && clear) starts.push_back(l.x - 0.5f * l.size);
    }
    if (starts.empty()) return starts;
    std::sort(starts.begin(), starts.end());
    // One start a column: the lines of a column may hang in a little from its edge.
    const float em = lines[band.front()].size;
    starts.erase(std::unique(starts.begin(), starts.end(), [&](float a, float b) { return b - a <= 3 * em; }), starts.end());
    return starts;
}

std::vector<std::size_t> by_columns(const std::vector<PdfNoteLine>& lines, std::vector<std::size_t> band) {
    const std::vector<float> starts = band_columns(lines, band);
    if (starts.empty()) return band;
    auto column = [&](std::size_t k) {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), lines[k].x) - starts.begin());
    };
    std::stable_sort(band.begin(), band.end(), [&](std::size_t a, std::size_t b) { return column(a) < column(b); });
    return band;
}

// The band of notes at a page's foot, its lines top down: the lowest lines
// set smaller than the body, standing at the foot of the text block (within
// a line of `foot`; anywhere for a NAN `foot`), apart from the body above
// them. None when the page shows no such band.
std::vector<std::size_t> foot_band(const std::vector<PdfNoteLine>& lines, float foot, float spacing) {
    // The page's lines from the foot up; the body's size is the most common.
    std::vector<std::size_t> order;
    std::map<long, std::size_t> sizes;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // Where a line starts does not matter here (a centred heading tells none).
        if (!std::isfinite(lines[k].y) || !std::isfinite(lines[k].size) || !(lines[k].size > 0)) return {};
        order.push_back(k);
        ++sizes[std::lround(lines[k].size * 2)];
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lines[a].y < lines[b].y; });
    if (order.empty()) return {};
    const float body = static_cast<float>(
        std::max_element(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first) / 2;
    // A line stands over another when it stands across its width (on a page
    // of columns the body of one may end lower than another's notes begin).
    auto across = [&](const PdfNoteLine& a, const PdfNoteLine& b) {
        return !std::isfinite(a.x) || !std::isfinite(b.x) || (a.x < end_of(b) && b.x < end_of(a));
    };
    // The band: the smaller lines at the foot, up to the body's lowest line;
    // on a page whose notes stand in columns, in each column up to the
    // body's lowest line there, a few lines for each column at most.
    constexpr std::size_t LOWEST_BODY = 32;
    std::vector<std::size_t> band;  // bottom up
    std::vector<std::size_t> body_lines;  // the body's lowest lines, bottom up
    std::size_t below_body = 0;  // how many of the band stand below all of the body
    for (std::size_t i = 0; i < order.size() && body_lines.size() < LOWEST_BODY; ++i) {
        const PdfNoteLine& l = lines[order[i]];
        if (!(l.size < 0.92f * body)) {
            body_lines.push_back(order[i]);
        } else if (std::none_of(body_lines.begin(), body_lines.end(), [&](std::size_t j) { return across(lines[j], l); })) {
            band.push_back(order[i]);
            if (body_lines.empty()) below_body = band.size();
        }
    }
    if (band.empty() || body_lines.empty() || band.front() != order.front()) return {};
    if (below_body < band.size() && band_columns(lines, band).empty()) band.resize(below_body);
    if (!std::isnan(foot) && lines[order[0]].y > foot + spacing) return {};
    // Apart: the body's lowest line over each line of the band stands clear
    // of it by more than a line of the band.
    for (std::size_t k : band) {
        const PdfNoteLine& note = lines[k];
        for (std::size_t j : body_lines) {
            const PdfNoteLine& over = lines[j];
            if (over.y <= note.y || !across(over, note)) continue;
            if (over.y - note.y < 1.5f * note.size) return {};
            break;
        }
    }
    return by_columns(lines, {band.rbegin(), band.rend()});
}

// A note that begins at line `line` with its number, and its lines after.
PdfPageNote begin_note(const std::string& number, std::size_t cited_by, std::string_view text, std::size_t line) {
    PdfPageNote note;
    note.number = number;
    note.cited_by = cited_by;
    note.text = number + " " + std::string(trim(text.substr(number.size())));
    note.lines.push_back(line);
    return note;
}

// Whether line `k` of the band begins the note after `last`: it begins with
// the next number, apart from a digit after it, where `last` began.
bool begins_next_note(const std::vector<PdfNoteLine>& lines, const PdfPageNote& last, std::size_t k) {
    if (last.number.empty() || last.number.size() > 6) return false;
    const std::string next = std::to_string(std::stoul(last.number) + 1);
    const std::string_view text = lines[k].text;
    if (!text.starts_with(next) || (text.size() > next.size() && text[next.size()] >= '0' && text[next.size()] <= '9')) {
        return false;
    }
    const PdfNoteLine& first = lines[last.lines.front()];
    return std::isfinite(lines[k].x) && std::isfinite(first.x) && std::fabs(lines[k].x - first.x) <= 0.5f * first.size;
}

// A note's next line. Between two characters of a script that does not
// space its words the lines join right away, as they would in the text:
// the note's first line alone ("3 从 shell 的角度看……成功退") would read as
// a numbered heading.
bool keeps_line_break(std::string_view before, std::string_view more) {
    std::size_t end = before.size(), start = 0;
    const char32_t last = prev_char(before, end), first = next_char(more, start);
    return is_spaced_script_alnum(last) || is_spaced_script_alnum(first) || line_end_hyphen(before) > 0 ||
           last <= U' ' || first <= U' ';
}

void go_on(PdfPageNote& note, std::string_view text, std::size_t line) {
    if (keeps_line_break(note.text, text)) note.text += '\n';
    note.text += text;
    note.lines.push_back(line);
}

}  // namespace

std::vector<PdfRaisedMark> find_raised_marks(const std::vector<PdfNoteLine>& lines) {
    std::vector<PdfRaisedMark> out;
    std::vector<bool> taken(lines.size(), false);
    constexpr std::size_t REACH = 3;  // a mark is drawn next to its line
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const PdfNoteLine& m = lines[i];
        if (taken[i] || !placed(m) || !mark_like(m.text)) continue;
        std::size_t best = lines.size();
        bool before = false;
        float best_rise = 0;
        for (std::size_t j = i > REACH ? i - REACH : 0; j < std::min(lines.size(), i + REACH + 1); ++j) {
            const PdfNoteLine& b = lines[j];
            if (j == i || taken[j] || !placed(b) || b.size < 1.15f * m.size) continue;
            // Raised above the baseline, within the line's own height.
            const float rise = m.y - b.y;
            if (!(rise > 0.15f * b.size && rise < 0.8f * b.size)) continue;
            const bool after = m.x >= b.x + 0.5f * b.size && m.x <= end_of(b) + b.size;
            const bool ahead = m.x < b.x && m.x >= b.x - 2.5f * b.size;
            if (!after && !ahead) continue;
            if (best == lines.size() || rise < best_rise) {
                best = j;
                before = ahead;
                best_rise = rise;
            }
        }
        if (best == lines.size()) continue;
        PdfRaisedMark mark{i, best, before};
        // The rest of a line a mark cut within: drawn next, on the baseline again, right of the mark.
        const PdfNoteLine& b = lines[best];
        if (!before && i + 1 < lines.size() && i + 1 != best && !taken[i + 1]) {
            const PdfNoteLine& c = lines[i + 1];
            if (placed(c) && std::fabs(c.y - b.y) <= 1.0f && c.x >= m.x && std::fabs(c.size - b.size) <= 0.1f * b.size) {
                mark.then = i + 1;
                taken[i + 1] = true;
            }
        }
        taken[i] = taken[best] = true;
        out.push_back(mark);
    }
    return out;
}

std::string with_raised_mark(std::string_view base, std::string_view mark, bool before, std::string_view then) {
    auto glue = [](std::string& out, std::string_view next) {
        std::size_t end = out.size(), start = 0;
        if (!out.empty() && !next.empty() && joins_with_space(prev_char(out, end), next_char(next, start)) &&
            static_cast<unsigned char>(out.back()) < 0x80 && static_cast<unsigned char>(next.front()) < 0x80) {
            out += ' ';
        }
        out += next;
    };
    std::string out(before ? mark : base);
    if (before) {
        // A note's number before its text of words stands a space apart from
        // it, as the reference reader reads it, whether or not the note is
        // read as one (its number then told apart from the text).
        std::size_t end = out.size(), start = 0;
        if (!out.empty() && !base.empty() && joins_with_space(prev_char(out, end), next_char(base, start))) out += ' ';
        out += base;
    } else {
        out += mark;
    }
    if (!then.empty()) glue(out, then);
    return out;
}

namespace {

// The lines above a page's note band that hold a note's number alone (one
// to three digits) cite that number, where no raised mark did.
void cite_lone_marks(const std::vector<PdfNoteLine>& lines, const std::vector<std::size_t>& band_lines,
                     std::map<std::string, std::size_t, std::less<>>& cited) {
    constexpr std::size_t MARK_DIGITS = 3;
    std::vector<bool> in_band(lines.size(), false);
    for (std::size_t k : band_lines) in_band[k] = true;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string_view t = trim(lines[k].text);
        if (!in_band[k] && !t.empty() && t.size() <= MARK_DIGITS &&
            std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            cited.emplace(std::string(t), k);
        }
    }
}

}  // namespace

std::vector<PdfPageNote> find_page_notes(const std::vector<PdfNoteLine>& lines, const std::vector<std::string>& cites,
                                         float foot, float spacing, bool after_note) {
    std::vector<PdfPageNote> notes;
    if (!std::isfinite(foot) || !std::isfinite(spacing) || spacing <= 0) return notes;
    std::map<std::string, std::size_t, std::less<>> cited;  // number → the line that cites it
    for (std::size_t k = 0; k < cites.size() && k < lines.size(); ++k) {
        if (!cites[k].empty()) cited.emplace(cites[k], k);
    }
    const std::vector<std::size_t> band_lines = foot_band(lines, foot, spacing);
    if (band_lines.empty()) return notes;
    // A mark that a full line pushed onto the next, alone there above the
    // notes, cites its number too.
    cite_lone_marks(lines, band_lines, cited);
    if (cited.empty()) return notes;
    // Read top down: each note begins with a number the page cites.
    for (std::size_t k : band_lines) {
        const std::string_view text = lines[k].text;
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // The longest run of leading digits that the page cites: a note may begin with a number of its own.
        std::string number;
        for (std::size_t n = digits; n > 0 && number.empty(); --n) {
            if (cited.contains(text.substr(0, n))) number = text.substr(0, n);
        }
        const bool begins = !number.empty() && std::none_of(notes.begin(), notes.end(), [&](const PdfPageNote& n) {
            return n.number == number;
        });
        if (begins) {
            notes.push_back(begin_note(number, cited.find(number)->second, text, k));
        } else if (!notes.empty() && begins_next_note(lines, notes.back(), k)) {
            // Its mark was not seen (set apart from its line by the line's
            // break): the note goes with the line that shows its number
            // alone, or else with the note before it.
            const std::string next = std::to_string(std::stoul(notes.back().number) + 1);
            std::size_t by = notes.back().cited_by;
            for (std::size_t j = 0; j < lines.size(); ++j) {
                if (j != k && trim(lines[j].text) == next) by = j;
            }
            notes.push_back(begin_note(next, by, text, k));
        } else if (!notes.empty()) {
            go_on(notes.back(), text, k);
        } else if (after_note) {
            // The band goes on with the note the page before ended in.
            notes.push_back(PdfPageNote{"", std::string(text), std::string_view::npos, {k}});
        } else {
            return {};  // the band does not begin with a note: it is no note area
        }
    }
    // A band of nothing but the rest of a note: only a note of this page tells it is one.
    if (notes.size() == 1 && notes.front().number.empty()) return {};
    return notes;
}

std::vector<PdfPageNote> find_recognised_page_notes(const std::vector<PdfNoteLine>& lines,
                                                    const std::vector<std::string>& cites, float foot, float spacing,
                                                    unsigned& last) {
    if (!std::isfinite(foot) || !std::isfinite(spacing) || spacing <= 0) return {};
    // A recognised page read in columns has its columns set one under the
    // other and the notes of both under them, so that its foot stands
    // where the height of its columns and of its notes puts it, lower or
    // higher than another page's: the band is known by being the page's
    // lowest lines, set smaller, apart from the body, and numbered in turn.
    const std::vector<std::size_t> band_lines = foot_band(lines, NAN, spacing);
    if (band_lines.empty()) return {};
    std::map<std::string, std::size_t, std::less<>> cited;  // number → the line that cites it
    for (std::size_t k = 0; k < cites.size() && k < lines.size(); ++k) {
        if (!cites[k].empty()) cited.emplace(cites[k], k);
    }
    // A mark read as a line of its own above the notes (its box apart from
    // the line it was set against) cites its number too.
    cite_lone_marks(lines, band_lines, cited);
    // The band's notes when its first one is `first`: each line that begins
    // with the next number begins the next note.
    auto read_run = [&](unsigned first) {
        std::vector<PdfPageNote> notes;
        unsigned next = first;
        for (std::size_t k : band_lines) {
            const std::string_view text = lines[k].text;
            const std::string number = std::to_string(next);
            if (text.starts_with(number)) {
                const auto it = cited.find(number);
                notes.push_back(begin_note(number, it == cited.end() ? std::string_view::npos : it->second, text, k));
                ++next;
            } else if (!notes.empty()) {
                go_on(notes.back(), text, k);
            } else {
                return std::vector<PdfPageNote>{};
            }
        }
        return notes;
    };
    // The first note's number: the longest run of the top line's leading digits whose notes tell they are notes.
    const std::string_view top = lines[band_lines.front()].text;
    std::size_t digits = 0;
    while (digits < top.size() && digits < 4 && top[digits] >= '0' && top[digits] <= '9') ++digits;
    std::vector<PdfPageNote> notes;
    for (std::size_t n = digits; n > 0 && notes.empty(); --n) {
        const unsigned first = static_cast<unsigned>(std::stoul(std::string(top.substr(0, n))));
        if (first == 0) continue;
        std::vector<PdfPageNote> run = read_run(first);
        const bool seen = std::any_of(run.begin(), run.end(), [&](const PdfPageNote& note) {
            return note.cited_by != std::string_view::npos;
        });
        if (!run.empty() && (seen || first == last + 1)) notes = std::move(run);
    }
    if (notes.empty()) return notes;
    // Where the notes whose marks were not seen go.
    for (std::size_t i = 1; i < notes.size(); ++i) {
        if (notes[i].cited_by == std::string_view::npos) notes[i].cited_by = notes[i - 1].cited_by;
    }
    for (std::size_t i = notes.size() - 1; i > 0; --i) {
        if (notes[i - 1].cited_by == std::string_view::npos) notes[i - 1].cited_by = notes[i].cited_by;
    }
    if (notes.front().cited_by == std::string_view::npos) {
        std::vector<bool> in_band(lines.size(), false);
        for (std::size_t k : band_lines) in_band[k] = true;
        std::size_t first_line = std::string_view::npos;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (!in_band[k] && (first_line == std::string_view::npos || lines[k].y > lines[first_line].y)) first_line = k;
        }
        if (first_line == std::string_view::npos) return {};
        for (PdfPageNote& note : notes) note.cited_by = first_line;
    }
    last = static_cast<unsigned>(std::stoul(notes.back().number));
    return notes;
}

std::size_t insert_page_notes(std::string& text, const std::vector<PdfPageNote>& notes,
                              const std::vector<std::size_t>& kept, std::string* after_cut) {
    // Where each line of the text ends.
    std::vector<std::size_t> line_ends;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        if (nl > pos) line_ends.push_back(nl);
        pos = nl + 1;
    }
    // The end of the paragraph that holds each citing line; notes in the order they come.
    std::map<std::size_t, std::string> after;
    std::size_t last_at = std::string::npos;
    for (const PdfPageNote& note : notes) {
        if (note.number.empty()) continue;  // the rest of the page before's note goes on there
        std::size_t at = text.size();
        if (note.cited_by < kept.size() && kept[note.cited_by] < line_ends.size()) {
            const std::size_t paragraph_end = text.find("\n\n", line_ends[kept[note.cited_by]]);
            if (paragraph_end != std::string::npos) at = paragraph_end;
        }
        after[at] += "\n\n" + note.text;
        last_at = at;
    }
    if (after_cut) {
        if (auto last = after.find(text.size()); last != after.end()) {
            *after_cut = std::move(last->second);
            after.erase(last);
            if (last_at == text.size()) last_at = std::string::npos;
        }
    }
    // Where the last note ends once the notes before it went in.
    std::size_t last_end = std::string::npos;
    if (last_at != std::string::npos) {
        last_end = last_at;
        for (auto it = after.begin(); it != after.end() && it->first <= last_at; ++it) last_end += it->second.size();
    }
    for (auto it = after.rbegin(); it != after.rend(); ++it) text.insert(it->first, it->second);
    return last_end;
}

void carry_on_note(std::string& text, std::size_t at, std::string_view more) {
    if (at > text.size() || more.empty()) return;
    const bool apart = keeps_line_break(std::string_view(text).substr(0, at), more);
    std::string piece(apart ? 1 : 0, '\n');
    piece.append(more);
    text.insert(at, piece);
}

}  // namespace kordo::core
