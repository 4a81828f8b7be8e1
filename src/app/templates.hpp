#pragma once
// The style template commands: `list_templates` (the six built-ins, then the
// library's own templates) and `apply_template` (a template's style onto one book).

#include <optional>
#include <string>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"
#include "epub-core/src/typography.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/books.hpp"

namespace kordo::app {

struct TemplateListItem {
    std::string id;
    std::string name;
    std::string description;
    bool is_builtin = false;
    core::Typography typography;
    std::string extra_css;
};

// The argument `input` of `apply_template`.
struct ApplyTemplate {
    std::string book_id;
    std::string template_id;
    std::optional<core::Typography> typography;
    std::string extra_css;
};

core::Result<ApplyTemplate> read_apply_template(const core::json::Value& v);

void write_template_item(core::json::Writer& w, const TemplateListItem& item);

store::AppResult<std::vector<TemplateListItem>> list_templates(store::AppState& state);
store::AppResult<store::Book> apply_template(store::AppState& state, const ApplyTemplate& input);

// The new extra CSS: the template's CSS trimmed, then the input's, each
// followed by a line feed when not empty.
std::string merge_template_css(std::string_view template_css, std::string_view input_css);

}  // namespace kordo::app
