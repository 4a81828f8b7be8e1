/*
 * Unpacks a whole archive into memory, so that tests can compare entry order, compression method
 * and content after the ZIP is closed. read_zip yields the entries, find_entry and contains pick
 * out what a test looks at, and well_formed_xml judges an entry's text. TempFolder gives a test a
 * directory of its own to write into. Problems while reading are recorded as gtest failures, and
 * the helpers still return a value.
 */
#pragma once
// Reading back a written EPUB in tests: its entries through libzip, XML
// well-formedness through libxml2.

#include <libxml/parser.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::testing {

struct ZipEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 0;  // ZIP_CM_STORE or ZIP_CM_DEFLATE
};

inline std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
    std::vector<ZipEntry> out;
    int err = 0;
    // ZIP_CHECKCONS adds libzip's consistency checks, so an archive with contradictory headers
    // fails to open.
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(z, nullptr) << "not a readable ZIP: " << path << " (" << err << ")";
    // EXPECT_NE records the failure but does not stop, hence the separate return.
    if (!z) return out;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        // st.size is the uncompressed size, and the name is copied because libzip's string goes
        // away with the archive.
        ZipEntry e{st.name, std::string(st.size, '\0'), st.comp_method};
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        EXPECT_NE(f, nullptr) << st.name;
        if (f) {
            EXPECT_EQ(zip_fread(f, e.data.data(), st.size), static_cast<zip_int64_t>(st.size)) << st.name;
            zip_fclose(f);
        }
        out.push_back(std::move(e));
    }
    zip_close(z);
    return out;
}

// The result points into the caller's vector, so that vector must outlive it. With duplicate names
// the first entry wins.
inline const ZipEntry* find_entry(const std::vector<ZipEntry>& entries, std::string_view name) {
    for (const auto& e : entries) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// Parses without network or DTD loading; true when the text is well-formed XML.
inline bool well_formed_xml(const std::string& text) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "entry.xml", "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    xmlFreeDoc(doc);
    return true;
}

inline bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A fresh temporary folder, removed with its contents at the end.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X's in place, so it needs this writable string.
        std::string templ = (std::filesystem::temp_directory_path() / "kordo-epub-XXXXXX").string();
        EXPECT_NE(::mkdtemp(templ.data()), nullptr);
        path_ = templ;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::filesystem::path path_;
};

}  // namespace kordo::testing
