#pragma once
// Building ZIP archives in memory for reader tests and benchmarks, hostile
// ones included. A failure shows as an archive the readers refuse.

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::testing {

struct ZipPart {
    std::string name;
    std::string data;
    bool deflate = true;
};

inline std::string make_zip(const std::vector<ZipPart>& parts) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_source_keep(buf);
    zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
    for (const ZipPart& p : parts) {
        zip_source_t* s = zip_source_buffer(z, p.data.data(), p.data.size(), 0);
        const zip_int64_t idx = zip_file_add(z, p.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) continue;
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), p.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    zip_close(z);
    std::string out;
    zip_source_open(buf);
    zip_source_seek(buf, 0, SEEK_END);
    out.resize(static_cast<std::size_t>(zip_source_tell(buf)));
    zip_source_seek(buf, 0, SEEK_SET);
    zip_source_read(buf, out.data(), out.size());
    zip_source_close(buf);
    zip_source_free(buf);
    zip_error_fini(&err);
    return out;
}

// Rewrites the uncompressed size that the local and central headers of every
// entry declare, as a lying archive would.
inline void patch_declared_sizes(std::string& zip, std::uint32_t size) {
    auto put32 = [&](std::size_t at) { std::memcpy(zip.data() + at, &size, 4); };
    for (std::size_t pos = 0; (pos = zip.find("PK\x03\x04", pos)) != std::string::npos; pos += 4) put32(pos + 22);
    for (std::size_t pos = 0; (pos = zip.find("PK\x01\x02", pos)) != std::string::npos; pos += 4) put32(pos + 24);
}

}  // namespace kordo::testing
