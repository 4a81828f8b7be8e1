#include "epub-core/src/styles.hpp"

namespace kordo::core {

std::string default_font_stack() {
    return R"("PingFang SC", "Microsoft YaHei", "Segoe UI", system-ui, sans-serif)";
}

Typography typography_default() {
    Typography t;
    t.font_family = default_font_stack();
    t.font_size = 16.0f;
    t.line_height = 1.75f;
    t.indent_em = 2.0f;
    t.margin_top = 1.0f;
    t.margin_bottom = 1.0f;
    t.margin_left = 1.4f;
    t.margin_right = 1.4f;
    t.text_align = "left";
    t.dark_mode = true;
    t.vertical = false;
    t.force_indent = false;
    return t;
}

}  // namespace kordo::core
