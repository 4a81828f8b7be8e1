#pragma once
// EPUB 2 and 3 books: the package document found through the container file,
// its metadata, manifest and spine, chapter titles from the navigation
// document or the NCX, one chapter per spine document, the pictures the
// chapters show and the cover.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/import/archive.hpp"
#include "epub-core/src/import/document.hpp"
#include "epub-core/src/import/xml.hpp"

namespace kordo::core {

// The message is a Chinese text for the user.
Result<ImportedDocument> read_epub(std::string_view bytes);

// Package-document pieces, shared with the tests.

// Local name of an XML name, ASCII lower-cased: package, container and NCX
// names compare this way (dc:Title is title).
// Whether a page's title is only a file's name ("ch001.xhtml"), as some
// writers title every page.
bool looks_like_file_name(std::string_view text);

std::string epub_name(std::string_view qname);

struct ManifestItem {
    std::string id;
    std::string href;
    std::string media_type;
    std::string properties;
};

struct MetaEntry {
    std::string name;
    std::string property;
    std::string content;
    std::string id;
    std::string refines;
};

struct PackageState {
    std::optional<std::string> cover_id;
    std::optional<std::string> collection_id;
};

ManifestItem read_manifest_item(const std::vector<XmlAttribute>& attrs);
std::optional<std::string> read_itemref_idref(const std::vector<XmlAttribute>& attrs);
MetaEntry read_meta_attrs(const std::vector<XmlAttribute>& attrs);
// Cover id, series name and id, series position (when it refines the series
// already seen).
void apply_meta(const MetaEntry& meta, ImportedMeta& out, PackageState& state);

struct TocLabel {
    std::string path;   // archive path, fragment kept
    std::string label;  // trimmed, never empty
    int depth = 1;      // 1 for a top entry, 2 for one nested under it, and so on
};

// Entries in document order, each as deep as its navPoints nest; a broken
// NCX gives those before the fault.
std::vector<TocLabel> read_ncx_toc(std::string_view text, std::string_view base_dir);

// An entry's bytes. Missing: "EPUB 里缺少文件：<name>"; unreadable:
// "读取 <name> 失败：<cause>". Names are looked up as written, then in their
// normalised and percent-decoded forms, always inside the archive.
Result<std::string> read_zip_entry(Archive& archive, std::string_view name);

}  // namespace kordo::core
