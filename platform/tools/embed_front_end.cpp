// Build-time generator: turns the built front end (a folder) into C++ source
// holding each file as a brotli stream, sorted by path, with the policy hashes
// of its scripts. Also embeds single files raw (the window icon).
//
//   embed_front_end bundle DIST_DIR OUT.cpp
//   embed_front_end raw FILE OUT.cpp FUNCTION_NAME

#include "epub-core/src/base/crypto.hpp"

#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sha256_policy_hash(std::string_view data) {
    auto digest = kordo::core::sha256(data);
    return "'sha256-" + kordo::core::base64_encode(std::span<const std::uint8_t>(digest)) + "'";
}

bool compressed_kind(const std::string& path) {
    for (const char* ext : {".png", ".jpg", ".jpeg", ".mp3", ".woff2", ".webp", ".gif"}) {
        if (path.ends_with(ext)) return true;
    }
    return false;
}

std::string brotli(const std::string& data, int quality) {
    size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
    if (out_size == 0) out_size = data.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(out_size);
    return out;
}

void write_bytes(std::ostream& o, const std::string& name, const std::string& data) {
    o << "alignas(8) const std::uint8_t " << name << "[] = {";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i % 24 == 0) o << "\n";
        o << static_cast<unsigned>(static_cast<unsigned char>(data[i])) << ",";
    }
    if (data.empty()) o << "0";
    o << "\n};\n";
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Inline script elements of a page: <script …> without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = html.find("<script", pos)) != std::string::npos) {
        size_t tag_end = html.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = html.substr(pos, tag_end - pos);
        size_t close = html.find("</script>", tag_end);
        if (close == std::string::npos) break;
        if (tag.find(" src=") == std::string::npos) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return out;
}

int embed_bundle(const fs::path& dist, const fs::path& out_path) {
    std::map<std::string, fs::path> files;  // byte order, as the lookup expects
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        std::string rel = "/" + fs::relative(e.path(), dist).generic_string();
        files.emplace(rel, e.path());
    }
    std::ostringstream o;
    o << "// Generated from the built front end; do not edit.\n"
         "#include \"platform/src/front_end.hpp\"\n#include \"src/app/context.hpp\"\n\n"
         "namespace {\n\nusing kordo::platform::FrontEndFile;\nusing kordo::platform::PageHashes;\n\n";
    std::vector<std::string> script_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    size_t i = 0;
    for (const auto& [rel, p] : files) {
        std::string data = read_file(p);
        if (rel.ends_with(".js")) script_hashes.push_back(sha256_policy_hash(data));
        if (rel.ends_with(".html")) {
            std::vector<std::string> hs;
            for (const auto& s : inline_scripts(data)) hs.push_back(sha256_policy_hash(s));
            pages.emplace_back(rel, std::move(hs));
        }
        write_bytes(o, "file" + std::to_string(i++), brotli(data, compressed_kind(rel) ? 2 : 11));
    }
    o << "\nconst FrontEndFile kFiles[] = {\n";
    i = 0;
    for (const auto& [rel, p] : files) {
        o << "    {" << cpp_string(rel) << ", file" << i << "},\n";
        ++i;
    }
    if (files.empty()) o << "    {\"\", {}},\n";
    o << "};\n\nconst std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) o << "    " << cpp_string(h) << ",\n";
    if (script_hashes.empty()) o << "    \"\",\n";
    o << "};\n\n";
    for (size_t k = 0; k < pages.size(); ++k) {
        o << "const std::string_view kPage" << k << "[] = {";
        for (const auto& h : pages[k].second) o << cpp_string(h) << ", ";
        if (pages[k].second.empty()) o << "\"\"";
        o << "};\n";
    }
    o << "\nconst PageHashes kPages[] = {\n";
    for (size_t k = 0; k < pages.size(); ++k) {
        o << "    {" << cpp_string(pages[k].first) << ", std::span<const std::string_view>(kPage" << k << ", "
          << pages[k].second.size() << ")},\n";
    }
    if (pages.empty()) o << "    {\"\", {}},\n";
    o << "};\n\n}  // namespace\n\n"
         "const kordo::platform::FrontEndBundle& kordo::app::embedded_front_end() {\n"
         "    static const kordo::platform::FrontEndBundle bundle{\n"
         "        std::span<const FrontEndFile>(kFiles, " << files.size() << "),\n"
         "        std::span<const std::string_view>(kScriptHashes, " << script_hashes.size() << "),\n"
         "        std::span<const PageHashes>(kPages, " << pages.size() << ")};\n"
         "    return bundle;\n}\n";
    std::ofstream out(out_path, std::ios::binary);
    out << o.str();
    return out ? 0 : 1;
}

int embed_raw(const fs::path& file, const fs::path& out_path, const std::string& function) {
    std::ostringstream o;
    o << "// Generated; do not edit.\n#include \"src/app/context.hpp\"\n\nnamespace {\n";
    write_bytes(o, "kData", read_file(file));
    o << "}  // namespace\n\nstd::span<const std::uint8_t> " << function
      << "() { return kData; }\n";
    std::ofstream out(out_path, std::ios::binary);
    out << o.str();
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "bundle" && argc == 4) return embed_bundle(argv[2], argv[3]);
        if (mode == "raw" && argc == 5) return embed_raw(argv[2], argv[3], argv[4]);
        std::cerr << "usage: embed_front_end bundle DIST OUT.cpp | raw FILE OUT.cpp FUNCTION\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "embed_front_end: " << e.what() << "\n";
        return 1;
    }
}
