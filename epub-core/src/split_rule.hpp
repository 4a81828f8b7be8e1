#pragma once
// The chapter-splitting rule as the front end sends it, and the two small
// records of the split commits (their options and the cut points picked by
// hand). Readers only: none of these is ever written back.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"

namespace kordo::core {

enum class NumeralKind { chinese, arabic, roman, any };

struct SplitRuleAuto {
    bool ignore_quotes = true;
    bool keep_heading = false;
    bool operator==(const SplitRuleAuto&) const = default;
};

struct SplitRuleSmart {
    std::string prefix;
    std::string suffix;
    NumeralKind numeral = NumeralKind::any;
    bool only_heading_line = false;
    bool ignore_quotes = false;
    bool keep_heading = true;
    std::optional<std::string> sub_suffix;
    bool operator==(const SplitRuleSmart&) const = default;
};

struct SplitRuleFixedChars {
    std::uint64_t max_chars = 0;
    bool keep_paragraph = true;  // read and kept; the engine does not use it
    bool operator==(const SplitRuleFixedChars&) const = default;
};

struct SplitRuleFeature {
    std::string pattern;
    bool ignore_case = false;
    bool operator==(const SplitRuleFeature&) const = default;
};

struct SplitRuleDelimiter {
    std::string mode = "text";  // "regex" reads `value` as an expression; anything else as plain text
    std::string value;
    bool only_standalone_line = true;
    bool ignore_quotes = true;
    bool keep_delimiter_as_heading = false;
    bool fallback_to_single_chapter = true;
    bool operator==(const SplitRuleDelimiter&) const = default;
};

using SplitRule = std::variant<SplitRuleAuto, SplitRuleSmart, SplitRuleFixedChars, SplitRuleFeature, SplitRuleDelimiter>;

// "第…章" headings with "节" sections, the heading line kept out of the body:
// the rule of a TXT import that names none.
SplitRuleSmart chinese_chapter_rule();

// Reads a rule from its object form ({"kind": ..., fields}) or its array form
// (["kind", fields in declaration order]); the error texts are the JSON
// reader's, e.g. "missing field `prefix`".
Result<SplitRule> read_split_rule(const json::Value& v);
Result<NumeralKind> read_numeral_kind(const json::Value& v);

struct SplitCommitOptions {
    bool insert_before = true;
    bool delete_source = true;
    bool operator==(const SplitCommitOptions&) const = default;
};

// Object with camelCase keys, or an array [deleteSource, insertBefore].
Result<SplitCommitOptions> read_split_commit_options(const json::Value& v);

struct ManualCutPoint {
    std::uint64_t line_index = 0;
    std::string title;
    std::int32_t level = 1;
    bool keep_heading = false;
    bool operator==(const ManualCutPoint&) const = default;
};

// Object with camelCase keys, or an array [lineIndex, title, level?, keepHeading?].
Result<ManualCutPoint> read_manual_cut_point(const json::Value& v);

}  // namespace kordo::core
