#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/document.hpp"
#include "epub-core/tests/case_names.hpp"

namespace kordo::core {
namespace {

struct DetectCase {
    const char* name;
    std::optional<std::string> typed;
    std::optional<std::string> text;
    std::optional<std::string> meta;
    std::string author;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class DetectAuthor : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectAuthor, PicksTheFirstUsableSource) {
    const auto& c = GetParam();
    auto opt = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    EXPECT_EQ(detect_author(opt(c.typed), opt(c.text), opt(c.meta)), c.author);
}

const std::string FALLBACK(FALLBACK_AUTHOR);
const std::string LONG_TYPED = std::string(80, 'x') + "!";

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectAuthor,
    ::testing::Values(
        DetectCase{"typed_cleaned", "  《张三》 ", "作者：李四", "王五", "张三"},
        DetectCase{"typed_placeholder_falls_through", "Calibre", "作者：李四", "王五", "李四"},
        DetectCase{"typed_long_kept_whole", LONG_TYPED, std::nullopt, std::nullopt, LONG_TYPED},
        DetectCase{"typed_blank_ignored", " \u3000", std::nullopt, "王五", "王五"},
        DetectCase{"label_colon", std::nullopt, "书名\n作者：张三\n", std::nullopt, "张三"},
        DetectCase{"label_ideographic_space", std::nullopt, "作者\u3000张三", std::nullopt, "张三"},
        DetectCase{"label_ascii_colon_crlf", std::nullopt, "x\r\n作者:张三\r\n", std::nullopt, "张三"},
        DetectCase{"label_without_separator", std::nullopt, "作者张三", "王五", "王五"},
        DetectCase{"written_by", std::nullopt, "Written by: Jane Doe", std::nullopt, "Jane Doe"},
        DetectCase{"author_dash", std::nullopt, "AUTHOR - Jane Doe", std::nullopt, "Jane Doe"},
        DetectCase{"author_glued_dash", std::nullopt, "Author-Jane", std::nullopt, FALLBACK},
        DetectCase{"short_label_colon", std::nullopt, "著：张三", std::nullopt, "张三"},
        DetectCase{"short_label_no_colon", std::nullopt, "著 张三", std::nullopt, FALLBACK},
        DetectCase{"by_prefix", std::nullopt, "by John Smith", std::nullopt, "John Smith"},
        DetectCase{"by_prefix_long_line", std::nullopt, "by John Smith" + std::string(48, '.'), std::nullopt,
                   FALLBACK},
        DetectCase{"placeholder_label_skipped", std::nullopt, "作者：佚名\n作者：李四", std::nullopt, "李四"},
        DetectCase{"beyond_3000_chars", std::nullopt, std::string(3000, 'a') + "\n作者：张三", std::nullopt,
                   FALLBACK},
        DetectCase{"long_line_skipped", std::nullopt, "作者：张三" + std::string(120, ' ') + "x", std::nullopt,
                   FALLBACK},
        DetectCase{"meta_placeholder", std::nullopt, std::nullopt, "Microsoft Office User", FALLBACK},
        DetectCase{"meta_cleaned", std::nullopt, "", "张三（著）", "张三"},
        DetectCase{"nothing", std::nullopt, "", std::nullopt, FALLBACK}),
    kordo::testing::by_case_name);

TEST(CleanAuthor, TidiesOrRefuses) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"《三体》", "三体"},
        {"—— 张三 ——", "张三"},
        {"张三（著）", "张三"},
        {"Jane Doe (ed.)", "Jane Doe"},
        {"（佚名）", "（佚名）"},
        {" “ ” ", std::nullopt},
        {"佚名", std::nullopt},
        {"ADMIN", std::nullopt},
        {"admin2", "admin2"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_author(in), out) << in;
    EXPECT_FALSE(clean_author(std::string(61, 'x')));
    EXPECT_TRUE(clean_author(std::string(60, 'x')));
}

TEST(AssetRelPath, DigestAndCleanExtension) {
    ImportedImage img{"a.png", "image/png", "png", "abc", std::nullopt};
    EXPECT_EQ(asset_rel_path(img), "assets/ba7816bf8f01.png");
    img.ext = "PNG";
    EXPECT_EQ(asset_rel_path(img), "assets/ba7816bf8f01.png");

    // Whatever the file says, the name is the digest and a plain extension.
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "data";
    const std::string digest = "assets/" + sha256_hex(png).substr(0, 12);
    const std::pair<const char*, const char*> hostile[] = {
        {"/../../etc/passwd", "png"}, {"png/..", "png"}, {"", "png"}, {"jpeg\n", "png"}, {"p.ng", "png"},
        {"toolongext", "png"},
    };
    for (const auto& [ext, clean] : hostile) {
        EXPECT_EQ(asset_rel_path(ImportedImage{"x", "image/gif", ext, png, std::nullopt}), digest + "." + clean) << ext;
    }
    EXPECT_EQ(clean_asset_ext("..", "plain", "image/jpeg"), "jpg");
    EXPECT_EQ(clean_asset_ext("..", "plain", "text/x"), "bin");
}

}  // namespace
}  // namespace kordo::core
