/*
 * Moves books between the database, the Book value and the JSON sent to the interface. Reading
 * goes through BOOK_COLUMNS and book_from_row, which work together by column name; saving goes
 * through upsert_book_row, which fills in defaults and binds by position. Stored typography that
 * this version cannot fully read is set aside before a save replaces it. A new book field has to
 * be added to the column list, the row reader, both halves of the upsert with its bindings, and
 * write_book.
 */
#include "epub-store/src/books.hpp"

#include <algorithm>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-store/src/schema.hpp"
#include "epub-store/src/settings.hpp"

namespace kordo::store {

// The status is worked out on reading: a draft with at least one finished EPUB export shows as
// 'converted', while any other stored status passes unchanged. The subquery names books.id, so a
// query using this list must select from books without an alias.
const std::string_view BOOK_COLUMNS = R"SQL(
  id, title, author, description, language, identifier, isbn, publisher, pubdate, subject,
  category, rights, source, coverage, relation, format, contributor, series_name, series_position,
  CASE
    WHEN status = 'draft' AND EXISTS (
      SELECT 1 FROM exports e
      WHERE e.book_id = books.id AND e.status = 'done' AND e.format LIKE 'epub%'
    ) THEN 'converted'
    ELSE status
  END AS status,
  reading_minutes, word_count, cover_asset_id, thumbnail_asset_id, template_id, extra_css,
  typography_json, created_at, updated_at
)SQL";

namespace {

// The field's type picks the accessor, and the field is assigned only after a successful read. Any
// type not named here falls through to the optional integer branch, so a field of a new kind needs
// a branch of its own.
template <class T>
DbResult<void> read_col(const Statement& row, std::string_view name, T& out) {
    auto idx = row.column_index(name);
    if (!idx) return std::unexpected(idx.error());
    if constexpr (std::is_same_v<T, std::string>) {
        auto v = row.text(*idx);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        auto v = row.opt_text(*idx);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        auto v = row.int64(*idx);
        if (!v) return std::unexpected(v.error());
        out = *v;
    } else {
        auto v = row.opt_int64(*idx);
        if (!v) return std::unexpected(v.error());
        out = *v;
    }
    return {};
}

}  // namespace

// Columns are looked up by name, so their order in the query is free, but each one read here must
// be present: the first that is missing or fails to read ends the whole conversion with its error.
// A NULL extra_css becomes empty text.
DbResult<Book> book_from_row(const Statement& row) {
    Book b;
    std::optional<std::string> extra_css;
    std::string typography_json;
// Expands to a return from the enclosing function and uses its row, hence the #undef straight
// after the last column.
#define KORDO_READ(name, field) \
    if (auto r = read_col(row, name, field); !r) return std::unexpected(r.error());
    KORDO_READ("id", b.id)
    KORDO_READ("title", b.title)
    KORDO_READ("author", b.author)
    KORDO_READ("description", b.description)
    KORDO_READ("language", b.language)
    KORDO_READ("identifier", b.identifier)
    KORDO_READ("isbn", b.isbn)
    KORDO_READ("publisher", b.publisher)
    KORDO_READ("pubdate", b.pubdate)
    KORDO_READ("subject", b.subject)
    KORDO_READ("category", b.category)
    KORDO_READ("rights", b.rights)
    KORDO_READ("source", b.source)
    KORDO_READ("coverage", b.coverage)
    KORDO_READ("relation", b.relation)
    KORDO_READ("format", b.format)
    KORDO_READ("contributor", b.contributor)
    KORDO_READ("series_name", b.series_name)
    KORDO_READ("series_position", b.series_position)
    KORDO_READ("status", b.status)
    KORDO_READ("reading_minutes", b.reading_minutes)
    KORDO_READ("word_count", b.word_count)
    KORDO_READ("cover_asset_id", b.cover_asset_id)
    KORDO_READ("thumbnail_asset_id", b.thumbnail_asset_id)
    KORDO_READ("template_id", b.template_id)
    KORDO_READ("extra_css", extra_css)
    KORDO_READ("typography_json", typography_json)
    KORDO_READ("created_at", b.created_at)
    KORDO_READ("updated_at", b.updated_at)
#undef KORDO_READ
    b.extra_css = extra_css.value_or("");
    // Gives no error for text that does not read; the default style takes its place, which is why
    // upsert_book_row looks at the stored text again before overwriting it.
    b.typography = core::parse_typography_json(typography_json);
    return b;
}

// A book whose import is still pending gives the same empty result as an unknown id; an error
// means that the query itself failed.
DbResult<std::optional<Book>> load_book(Connection& conn, std::string_view book_id) {
    return conn.query_row<Book>("SELECT " + std::string(BOOK_COLUMNS) + " FROM books WHERE id = ?1 AND import_pending = 0",
                                book_from_row,
                                book_id);
}

// Newest first holds as long as all timestamps are written in one format whose text order is also
// their time order.
DbResult<std::vector<Book>> load_all_books(Connection& conn) {
    return conn.query<Book>("SELECT " + std::string(BOOK_COLUMNS) + " FROM books WHERE import_pending = 0 ORDER BY updated_at DESC",
                            book_from_row);
}

// Only builds the value; nothing is stored until upsert_book_row is called. Rights, category and
// series position are not set here, since that call supplies them.
Book new_draft_book(std::string_view now) {
    Book b;
    b.id = core::new_uuid_v4();
    b.status = "draft";
    b.template_id = "sans";
    b.typography = core::typography_default();
    b.created_at = std::string(now);
    b.updated_at = std::string(now);
    return b;
}

namespace {

// Stored typography text that a rewrite would lose something of: text that
// does not read as a typography (a broken one, a newer version's) or an
// object with members this version does not know.
bool typography_would_lose(std::string_view text) {
    auto v = core::json::parse(text);
    // A bare number or string is valid JSON but no typography, so it counts as a loss just like
    // broken text.
    if (!v || (!v->is_object() && !v->is_array()) || !core::deserialize_typography(*v)) return true;
    // The array form has no member names, so once it has been read there is nothing unknown left
    // to find.
    if (!v->is_object()) return false;
    // An unknown name gets an index at or past the field count. One such member beside any number
    // of known ones is enough to answer true.
    return std::ranges::any_of(v->object, [](const core::json::Value::Member& m) {
        return core::typography_field_index(m.first) >= core::TYPOGRAPHY_FIELD_COUNT;
    });
}

}  // namespace

DbResult<void> upsert_book_row(Connection& conn, const Book& book) {
    // Defaults go into a copy, so the caller's book keeps its blanks; the values actually stored
    // are seen only by loading the book again.
    Book b = book;
    if (!b.rights || core::is_blank(*b.rights)) b.rights = default_rights_notice();
    if (!b.category || core::is_blank(*b.category)) b.category = "其他";
    if (!b.series_position) b.series_position = 1;
    std::string typography_json = core::typography_to_json(b.typography);

    // The book was read with the default style in place of a stored text
    // that did not read, or without the members it did not know: a copy of
    // that text is kept before the row is written back.
    auto stored = conn.query_row<std::string>(
        "SELECT typography_json FROM books WHERE id = ?1", [](const Statement& s) { return s.text(0); }, b.id);
    // This is a failed query; a book with no row yet is a success with an empty value, and skips
    // the check below.
    if (!stored) return std::unexpected(stored.error());
    // Text equal to what is about to be written can lose nothing, so the stored JSON is parsed
    // only when the two differ. A known style that was merely edited also passes without a copy.
    if (*stored && **stored != typography_json && typography_would_lose(**stored)) {
        // The copy has to come first: if it cannot be kept, the save stops here and the row still
        // holds the original text. The book's id in the key keeps the copies of different books
        // apart.
        if (auto r = keep_unread_copy(conn, std::string(UNREADABLE_TYPOGRAPHY_KEY_PREFIX) + b.id, **stored); !r) {
            return std::unexpected(r.error());
        }
    }

    // On a known id the row is updated in place, not deleted and inserted anew. The update list
    // leaves out created_at, so the first creation time stays whatever the caller passes.
    // import_pending is not named either: saving an existing book does not change it.
    auto st = conn.prepare(
        "INSERT INTO books (id, title, author, description, language, identifier, isbn, publisher, pubdate, "
        "subject, category, rights, source, coverage, relation, format, contributor, series_name, "
        "series_position, status, reading_minutes, word_count, cover_asset_id, thumbnail_asset_id, template_id, "
        "extra_css, typography_json, created_at, updated_at) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?26,"
        "?27,?28,?29) "
        "ON CONFLICT(id) DO UPDATE SET title=excluded.title, author=excluded.author, "
        "description=excluded.description, language=excluded.language, identifier=excluded.identifier, "
        "isbn=excluded.isbn, publisher=excluded.publisher, pubdate=excluded.pubdate, subject=excluded.subject, "
        "category=excluded.category, rights=excluded.rights, source=excluded.source, coverage=excluded.coverage, "
        "relation=excluded.relation, format=excluded.format, contributor=excluded.contributor, "
        "series_name=excluded.series_name, series_position=excluded.series_position, status=excluded.status, "
        "reading_minutes=excluded.reading_minutes, word_count=excluded.word_count, "
        "cover_asset_id=excluded.cover_asset_id, thumbnail_asset_id=excluded.thumbnail_asset_id, "
        "template_id=excluded.template_id, extra_css=excluded.extra_css, "
        "typography_json=excluded.typography_json, updated_at=excluded.updated_at");
    if (!st) return std::unexpected(st.error());
    // Values are matched to ?1 to ?29 by position alone, so this order must follow the INSERT's
    // column list exactly. The typography is bound as the text made above, the same one that was
    // compared with the stored row.
    st->bind_all(b.id, b.title, b.author, b.description, b.language, b.identifier, b.isbn, b.publisher, b.pubdate,
                 b.subject, b.category, b.rights, b.source, b.coverage, b.relation, b.format, b.contributor,
                 b.series_name, b.series_position, b.status, b.reading_minutes, b.word_count, b.cover_asset_id,
                 b.thumbnail_asset_id, b.template_id, b.extra_css, typography_json, b.created_at, b.updated_at);
    return st->run();
}

// Writes into the caller's writer, so a book can stand alone or inside a larger answer. Member
// names are in camel case, unlike the columns.
void write_book(core::json::Writer& w, const Book& b) {
    w.begin_object();
    w.member("id", b.id);
    w.member("title", b.title);
    w.member("author", b.author);
    w.member("description", b.description);
    w.member("language", b.language);
    w.member("identifier", b.identifier);
    w.member("isbn", b.isbn);
    w.member("publisher", b.publisher);
    w.member("pubdate", b.pubdate);
    w.member("subject", b.subject);
    w.member("category", b.category);
    w.member("rights", b.rights);
    w.member("source", b.source);
    w.member("coverage", b.coverage);
    w.member("relation", b.relation);
    w.member("format", b.format);
    w.member("contributor", b.contributor);
    w.member("seriesName", b.series_name);
    w.member("seriesPosition", b.series_position);
    w.member("status", b.status);
    w.member("readingMinutes", b.reading_minutes);
    w.member("wordCount", b.word_count);
    w.member("coverAssetId", b.cover_asset_id);
    w.member("thumbnailAssetId", b.thumbnail_asset_id);
    w.member("templateId", b.template_id);
    w.member("extraCss", b.extra_css);
    // The serializer adds the value right after this key, so the typography is nested JSON and not
    // a quoted string as in the database.
    w.key("typography");
    core::serialize_typography(b.typography, w);
    w.member("createdAt", b.created_at);
    w.member("updatedAt", b.updated_at);
    w.end_object();
}

std::string book_to_json(const Book& book) {
    core::json::Writer w;
    write_book(w, book);
    return w.take();
}

}  // namespace kordo::store
