/*
 * Turns the JSON options of an import call into an ImportOptions, and that into the target the
 * store writes to. A command handler calls arg_import_options, which gives read_import_options to
 * the argument reader as the parser for one key. import_target then carries over the book id,
 * title, author and append flag; the split rule and create_book stay behind, so code that cuts
 * chapters takes the rule from the options themselves.
 */
#include "src/commands/import_options.hpp"

#include <array>

namespace kordo::app {

namespace json = core::json;

std::optional<std::string_view> ImportOptions::target_book_id() const {
    if (!book_id || book_id->empty()) return std::nullopt;
    // The view points into book_id, so it is valid only while this object lives and its book_id is
    // unchanged.
    return std::string_view(*book_id);
}

core::Result<ImportOptions> read_import_options(const json::Value& v) {
    // A field's place here is the index the switch below receives: "rule" is fifth, so it arrives
    // as case 4. Reorder the two together.
    static constexpr std::array<json::Field, 6> fields = {json::Field{"bookId"}, json::Field{"createBook"},
                                                         json::Field{"bookTitle"}, json::Field{"author"},
                                                         json::Field{"rule"}, json::Field{"append"}};
    ImportOptions o;
    auto shape = json::visit_record(v, fields, "struct ImportOptions", [&](std::size_t i, const json::Value& f) {
        switch (i) {
            case 0: return json::read_into(o.book_id, f);
            case 1: return json::read_into(o.create_book, f);
            case 2: return json::read_into(o.book_title, f);
            case 3: return json::read_into(o.author, f);
            case 4: {
                // A null rule is settled here, before read_split_rule could see it, and leaves the
                // options without a rule.
                if (f.is_null()) {
                    o.rule.reset();
                    return core::Result<void>{};
                }
                auto rule = core::read_split_rule(f);
                if (!rule) return core::Result<void>(core::fail(rule.error()));
                o.rule = std::move(*rule);
                return core::Result<void>{};
            }
            default: return json::read_into(o.append, f);
        }
    });
    if (!shape) return core::fail(shape.error());
    return o;
}

core::Result<ImportOptions> arg_import_options(const Args& args, std::string_view key) {
    return args.record<ImportOptions>(key, read_import_options);
}

store::ImportTarget import_target(const ImportOptions& o) {
    store::ImportTarget t;
    // With a bookId of "" the target's book_id stays unset, just as when the key is missing.
    if (auto id = o.target_book_id()) t.book_id = std::string(*id);
    t.title = o.book_title;
    t.author = o.author;
    t.append = o.append;
    return t;
}

}  // namespace kordo::app
