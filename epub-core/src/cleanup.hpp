#pragma once
// The clean-up tools: one tool rewrites a chapter's plain text line by line and
// counts what it changed; `diff_lines` compares the text before and after for
// the preview. Also the strict readers of the tools request from the front end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"

namespace kordo::core {

enum class WatermarkMode { Line, Contains, Regex };

struct WatermarkField {
    std::string id;
    std::string text;
    bool enabled = true;
    WatermarkMode mode = WatermarkMode::Line;

    bool operator==(const WatermarkField&) const = default;
};

std::string default_end_punct();
std::string default_no_merge_prefix();
std::string default_indent();

struct FixWrap {
    std::string end_punct = default_end_punct();
    std::string no_merge_prefix = default_no_merge_prefix();
    bool operator==(const FixWrap&) const = default;
};
struct RemoveBlankLines {
    bool collapse = false;
    bool operator==(const RemoveBlankLines&) const = default;
};
struct InsertBlankLines {
    std::uint64_t count = 1;
    bool operator==(const InsertBlankLines&) const = default;
};
struct AddIndent {
    std::string indent = default_indent();
    bool operator==(const AddIndent&) const = default;
};
struct RemoveIndent {
    bool operator==(const RemoveIndent&) const = default;
};
struct RemoveFeatureLines {
    std::string pattern;
    bool ignore_case = false;
    bool operator==(const RemoveFeatureLines&) const = default;
};
struct RemoveWatermark {
    std::vector<WatermarkField> fields;
    bool ignore_case = true;
    bool full_width_insensitive = true;
    bool keep_heading = true;
    bool collapse_blank = true;
    bool operator==(const RemoveWatermark&) const = default;
};

// One tool with its settings, in the order of the `kind` names.
using ToolOptions = std::variant<FixWrap, RemoveBlankLines, InsertBlankLines, AddIndent, RemoveIndent,
                                 RemoveFeatureLines, RemoveWatermark>;

struct ToolOutcome {
    std::string text;
    std::uint64_t changes = 0;
    std::uint64_t removed_lines = 0;
    std::uint64_t inline_hits = 0;

    bool operator==(const ToolOutcome&) const = default;
};

struct DiffLine {
    char op = '=';  // '=', '-' or '+'
    std::string text;

    bool operator==(const DiffLine&) const = default;
};

// Runs one tool over the text (line breaks normalised to LF first). Fails only
// on an invalid regular expression of the options, with the user-facing text.
Result<ToolOutcome> apply_tool(std::string_view text, const ToolOptions& options);

// Common leading lines, the differing middle (removed, then added), common
// trailing lines. No line-break normalisation.
std::vector<DiffLine> diff_lines(std::string_view before, std::string_view after);
void write_diff_line(json::Writer& w, const DiffLine& d);

// Full-width ASCII forms and U+3000 to ASCII; then ASCII letters to lower case.
std::string fold_width_case(std::string_view text, bool ignore_case, bool full_width_insensitive);

// ---------------------------------------------------------------- reading

struct ToolsRequest {
    std::string scope;
    std::vector<std::string> chapter_ids;
    std::optional<std::string> book_id;
    ToolOptions options;
};

// Strict readers; a failure answers the text of the first problem met.
Result<ToolsRequest> read_tools_request(const json::Value& v);
Result<ToolOptions> read_tool_options(const json::Value& v);
Result<std::vector<WatermarkField>> read_watermark_fields(const json::Value& v);

}  // namespace kordo::core
