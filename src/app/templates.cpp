/*
 * Lists the style templates and applies one of them to a book. The list joins the templates built
 * into the program with the library's own rows. Applying has two stages: the template's typography
 * and CSS are looked up first, then the book is loaded, restyled and saved inside one write. The
 * argument reader checks the shape of the input before any of this begins, and the registered
 * commands turn the results into JSON.
 */
#include "src/app/templates.hpp"

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/with_db.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

namespace json = core::json;

namespace {

constexpr std::string_view APPLY_TEMPLATE_EXPECTED = "struct ApplyTemplate";

}  // namespace

core::Result<ApplyTemplate> read_apply_template(const json::Value& v) {
    // The callback's index is a position in this table, so the case numbers and the indexes into
    // seen below must change together with its order.
    static constexpr json::Field fields[] = {{"bookId"}, {"templateId"}, {"typography"}, {"extraCss"}};
    ApplyTemplate out;
    std::vector<bool> seen;
    auto shape = json::visit_record(
        v, fields, APPLY_TEMPLATE_EXPECTED,
        [&](std::size_t i, const json::Value& item) -> core::Result<void> {
            switch (i) {
                case 0: return json::read_into(out.book_id, item);
                case 1: return json::read_into(out.template_id, item);
                case 2: {
                    auto t = core::deserialize_typography(item);
                    if (!t) return core::fail(t.error());
                    out.typography = std::move(*t);
                    return {};
                }
                default: return json::read_into(out.extra_css, item);
            }
        },
        &seen);
    if (!shape) return core::fail(shape.error());
    // The array form needs its first three elements; the last has a default.
    if (shape->from_array && shape->array_len < 3) {
        // An array holding only the two ids is refused here, with length 2 in the message,
        // although the object form may leave typography out.
        return core::fail(json::invalid_length(shape->array_len, "struct ApplyTemplate with 4 elements"));
    }
    // Only the two ids are required by name. Without the other fields, typography stays unset,
    // which later selects the template's own, and extraCss stays empty.
    if (!seen[0]) return core::fail(json::missing_field("bookId"));
    if (!seen[1]) return core::fail(json::missing_field("templateId"));
    return out;
}

void write_template_item(json::Writer& w, const TemplateListItem& item) {
    w.begin_object()
        .member("id", item.id)
        .member("name", item.name)
        .member("description", item.description)
        .member("isBuiltin", item.is_builtin);
    // Typography has its own serializer, so the key is written by hand and the value must follow
    // it at once.
    w.key("typography");
    core::serialize_typography(item.typography, w);
    w.member("extraCss", item.extra_css).end_object();
}

std::string merge_template_css(std::string_view template_css, std::string_view input_css) {
    std::string out;
    // The input's CSS goes last, so in the cascade its rules win over otherwise equal ones of the
    // template. With " a{} " and an empty input the result is "a{}" and a line feed; with both
    // blank it is empty.
    for (std::string_view part : {core::trim(template_css), core::trim(input_css)}) {
        if (part.empty()) continue;
        out += part;
        out += '\n';
    }
    return out;
}

store::AppResult<std::vector<TemplateListItem>> list_templates(store::AppState& state) {
    std::vector<TemplateListItem> items;
    for (auto& t : core::builtin_templates()) {
        items.push_back({std::move(t.id), std::move(t.name), std::move(t.description), true, std::move(t.typography),
                         std::move(t.extra_css)});
    }
    auto conn = state.conn.lock();
    if (!conn) return std::unexpected(conn.error());
    // Rows marked as built-in are left out because the built-ins were already added from the
    // program's own list.
    auto rows = (*conn)->query<TemplateListItem>(
        "SELECT id, name, description, css FROM templates WHERE is_builtin = 0 ORDER BY name",
        [](const store::Statement& row) -> store::DbResult<TemplateListItem> {
            TemplateListItem item;
            item.is_builtin = false;
            // The query reads no typography for a library template, so each one is listed with the
            // default. apply_template makes the same choice, which keeps the list true to what
            // applying does.
            item.typography = core::typography_default();
            for (auto [i, field] : {std::pair{0, &item.id}, {1, &item.name}, {2, &item.description}, {3, &item.extra_css}}) {
                auto s = row.text(i);
                if (!s) return std::unexpected(s.error());
                *field = std::move(*s);
            }
            return item;
        });
    if (!rows) return std::unexpected(store::from_db_error(std::move(rows.error())));
    // The remaining work only moves rows already read, so the connection is given back first.
    conn->unlock();
    for (auto& item : *rows) items.push_back(std::move(item));
    return items;
}

store::AppResult<store::Book> apply_template(store::AppState& state, const ApplyTemplate& input) {
    // The applied template: a built-in by exact id first, else a library row.
    core::Typography template_typography;
    std::string template_css;
    bool found = false;
    for (auto& t : core::builtin_templates()) {
        if (t.id == input.template_id) {
            template_typography = std::move(t.typography);
            template_css = std::move(t.extra_css);
            found = true;
            break;
        }
    }
    // The lock taken here ends with this block, so it is no longer held when the write below
    // starts. The row is matched by id alone, whatever its is_builtin says.
    if (!found) {
        auto conn = state.conn.lock();
        if (!conn) return std::unexpected(conn.error());
        auto css = (*conn)->query_row<std::string>(
            "SELECT css FROM templates WHERE id = ?1", [](const store::Statement& row) { return row.text(0); },
            input.template_id);
        if (!css) return std::unexpected(store::from_db_error(std::move(css.error())));
        // Two levels are checked: the outer result fails on a database error, while an empty inner
        // one means that no row has this id.
        if (!*css) return store::app_fail("not_found", "模板不存在");
        template_typography = core::typography_default();
        template_css = std::move(**css);
    }

    // Read and written in one transaction: the row is written whole.
    return store::with_write(state, "apply_template", [&](store::Connection& conn) -> store::AppResult<store::Book> {
        auto loaded = store::load_book(conn, input.book_id);
        if (!loaded) return std::unexpected(store::from_db_error(std::move(loaded.error())));
        if (!*loaded) return store::app_fail("not_found", "书籍不存在");
        store::Book book = std::move(**loaded);

        // A typography in the input replaces the template's as a whole; the two are not merged
        // field by field.
        book.typography = input.typography ? *input.typography : std::move(template_typography);
        book.template_id = input.template_id;
        // The book's former extra CSS is replaced and not added to, so applying the same template
        // twice does not pile up its rules.
        book.extra_css = merge_template_css(template_css, input.extra_css);
        book.updated_at = core::now_rfc3339();
        if (auto r = store::upsert_book_row(conn, book); !r) {
            return std::unexpected(store::from_db_error(std::move(r.error())));
        }
        // The book answered is the very object just written, new updated_at included, so it needs
        // no second read.
        return book;
    });
}

namespace {

// The constant exists for its initializer, which registers the commands as a side effect.
const bool registered = [] {
    register_command({"list_templates", Mode::Sync, [](const Args&, AppState& state) {
                          auto r = list_templates(state);
                          if (!r) return Answer::error(r.error());
                          json::Writer w;
                          w.begin_array();
                          for (const auto& item : *r) write_template_item(w, item);
                          w.end_array();
                          return Answer::success(w.take());
                      }});
    register_command({"apply_template", Mode::Sync, [](const Args& args, AppState& state) {
                          auto input = args.record<ApplyTemplate>("input", read_apply_template);
                          // Input that cannot be read is answered as an argument error before the
                          // library is touched; failures of the work itself go through
                          // Answer::error.
                          if (!input) return Answer::arg_error(input.error());
                          auto r = apply_template(state, *input);
                          if (!r) return Answer::error(r.error());
                          json::Writer w;
                          store::write_book(w, *r);
                          return Answer::success(w.take());
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
