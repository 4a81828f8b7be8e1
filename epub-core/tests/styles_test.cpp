// The built-in templates and the stylesheet built from a reading style.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "epub-core/src/import/css_tokens.hpp"
#include "epub-core/src/styles.hpp"

namespace kordo::core {
namespace {

const std::string DEFAULT_BODY =
    R"(body { font-family: "Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei", sans-serif; font-size: 1.000em; )"
    "line-height: 1.75; margin: 1.00em 1.40em 1.00em 1.40em; text-align: left; background: transparent; }\n";

const std::string FIXED_MIDDLE =
    "p.blank { margin: 0; }\n"
    "h1, h2, h3, h4, h5, h6 { font-weight: 600; text-align: center; margin: 1.2em 0 1em; line-height: 1.4; }\n"
    "h1 { font-size: 1.35em; }\n"
    "h2 { font-size: 1.2em; }\n"
    "h3 { font-size: 1.08em; }\n";

const std::string FIXED_TAIL =
    "img { max-width: 100%; height: auto; }\n"
    "figure { margin: 1.2em 0; text-align: center; }\n"
    "figcaption { font-size: 0.9em; opacity: .8; }\n"
    "table { border-collapse: collapse; width: 100%; }\n"
    "th, td { border: 1px solid currentColor; padding: 0.4em 0.6em; }\n"
    ".cover { text-align: center; }\n"
    ".cover img { max-width: 100%; height: auto; }\n"
    ".cover-title { font-size: 1.6em; text-align: center; }\n"
    ".cover-author { font-size: 1.1em; text-align: center; font-weight: normal; }\n"
    ".cover-intro { text-indent: 0; text-align: left; }\n"
    ".center { text-align: center; }\n"
    ".left { text-align: left; }\n"
    ".right { text-align: right; }\n"
    "p.drop-cap { text-indent: 0; }\n"
    "p.drop-cap::first-letter { font-size: 2.2em; font-weight: 600; line-height: 1; padding-right: 0.12em; }\n"
    ".no-indent { text-indent: 0; }\n"
    "p.indent-2 { text-indent: 2em; }\n"
    ".quote { text-indent: 0; margin: 1em 2em; }\n"
    "img.img-w-75 { width: 75%; }\n"
    "img.img-w-50 { width: 50%; }\n";

const std::string DARK_BLOCK = "@media (prefers-color-scheme: dark) {\n  a { color: #9ab4ff; }\n}\n";

TEST(MainCss, DefaultStyleIsTheWholeSheet) {
    const std::string expected = ":root { color-scheme: light dark; }\n"
                                 "html { -webkit-text-size-adjust: 100%; }\n" +
                                 DEFAULT_BODY + "p { margin: 0 0 0.9em; text-indent: 2.00em; text-align: left; }\n" +
                                 FIXED_MIDDLE + "blockquote { margin: 1em 2em; color: inherit; opacity: 0.85; }\n" +
                                 FIXED_TAIL + DARK_BLOCK;
    EXPECT_EQ(build_main_css(typography_default(), ""), expected);
}

TEST(MainCss, LightOnlyChangesExactlyThreePlacesAndDropsTheDarkBlock) {
    Typography t = typography_default();
    t.dark_mode = false;
    std::string body = DEFAULT_BODY;
    body.replace(body.find(" background"), 0, " color: #1d2129;");
    const std::string expected = ":root { color-scheme: light; }\n"
                                 "html { -webkit-text-size-adjust: 100%; }\n" +
                                 body + "p { margin: 0 0 0.9em; text-indent: 2.00em; text-align: left; }\n" +
                                 FIXED_MIDDLE + "blockquote { margin: 1em 2em; color: #4a4a4a; }\n" + FIXED_TAIL;
    EXPECT_EQ(build_main_css(t, ""), expected);
}

TEST(MainCss, NumbersAlignmentAndIndent) {
    struct Case {
        float font_size;
        std::string align;
        bool force_indent;
        std::string body_part;
        std::string p_rule;
    };
    const Case cases[] = {
        {0.0f, "left", false, "font-size: 1.000em;", "p { margin: 0 0 0.9em; text-indent: 2.00em; text-align: left; }"},
        {-3.0f, "right", false, "font-size: 1.000em;", "p { margin: 0 0 0.9em; text-indent: 2.00em; text-align: right; }"},
        // 17 / 16 is exactly 1.0625, a tie: the even digit wins.
        {17.0f, "center", false, "font-size: 1.062em;", "p { margin: 0 0 0.9em; text-indent: 2.00em; text-align: center; }"},
        {18.0f, "Center", false, "font-size: 1.125em;", "p { margin: 0 0 0.9em; text-indent: 2.00em; text-align: justify; }"},
        {16.0f, "start", true, "text-align: justify;", "p { margin: 0 0 0.9em; text-indent: 0 !important; text-align: justify; }"},
        {16.0f, "", false, "text-align: justify;", "p { margin: 0 0 0.9em; text-indent: 2.00em; text-align: justify; }"},
        {std::numeric_limits<float>::quiet_NaN(), "left", false, "font-size: NaNem;", ""},
    };
    for (const auto& c : cases) {
        Typography t = typography_default();
        t.font_size = c.font_size;
        t.text_align = c.align;
        t.force_indent = c.force_indent;
        const std::string css = build_main_css(t, "");
        EXPECT_NE(css.find(c.body_part), std::string::npos) << c.font_size << " " << c.align;
        if (!c.p_rule.empty()) {
            EXPECT_NE(css.find("\n" + c.p_rule + "\n"), std::string::npos) << c.align;
        }
    }
    // Two decimals from the float's exact value: 1.9f is 1.89999998 and prints
    // 1.90; 0.125 is an exact tie and goes to the even digit.
    Typography t = typography_default();
    t.indent_em = 0.125f;
    EXPECT_NE(build_main_css(t, "").find("text-indent: 0.12em;"), std::string::npos);
    t.line_height = 1.9f;
    t.margin_top = -0.5f;
    EXPECT_NE(build_main_css(t, "").find("line-height: 1.90; margin: -0.50em 1.40em"), std::string::npos);
}

TEST(MainCss, VerticalRuleSitsBeforeTheDarkBlock) {
    Typography t = typography_default();
    t.vertical = true;
    const std::string css = build_main_css(t, "");
    EXPECT_TRUE(css.ends_with("img.img-w-50 { width: 50%; }\n"
                              "body { writing-mode: vertical-rl; -epub-writing-mode: vertical-rl; }\n" +
                              DARK_BLOCK));
}

TEST(MainCss, ExtraCssIsAppendedUntrimmedUnlessBlank) {
    const std::string base = build_main_css(typography_default(), "");
    EXPECT_EQ(build_main_css(typography_default(), "  \n"), base);
    EXPECT_EQ(build_main_css(typography_default(), "\u3000"), base);
    EXPECT_EQ(build_main_css(typography_default(), "a{}"), base + "\na{}\n");
    EXPECT_EQ(build_main_css(typography_default(), " a{} "), base + "\n a{} \n");
    const auto sans = builtin_templates()[0];
    EXPECT_TRUE(build_main_css(sans.typography, sans.extra_css).ends_with("p { text-align: left; }\n\n"));
}

// The font family list is written so that no name can end the rule or the
// string it stands in; well-formed lists are written as they are.
TEST(MainCss, FontFamilyNamesCannotBreakTheRule) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"("Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei", sans-serif)",
         R"("Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei", sans-serif)"},
        {"Georgia, 'Noto Serif SC',SERIF", R"(Georgia, "Noto Serif SC", SERIF)"},
        {"思源宋体 , Times New Roman", "思源宋体, Times New Roman"},
        {R"(x"; color: red)", R"("x\"; color: red")"},
        {R"(My"Font, serif)", R"("My\"Font", serif)"},
        {R"("a\"b", "c,d", "serif")", R"("a\"b", "c,d", "serif")"},
        {"Arial; } body { color: red", R"("Arial; } body { color: red")"},
        {"\"unterminated, 1st Font, -x, --y", R"(unterminated, "1st Font", -x, "--y")"},
        {"a\\b, line\nbreak", R"("a\\b", "line\a break")"},
        {"", R"("Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei", sans-serif)"},
        {" , '' ,", R"("Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei", sans-serif)"},
    };
    for (const auto& c : cases) EXPECT_EQ(css_font_family(c.in), c.out) << c.in;
    Typography odd = typography_default();
    odd.font_family = R"(x"; color: red)";
    EXPECT_NE(build_main_css(odd, "").find(R"(font-family: "x\"; color: red"; font-size)"), std::string::npos);
}

TEST(BuiltinTemplates, SixInOrderWithTheirStyles) {
    const auto list = builtin_templates();
    ASSERT_EQ(list.size(), 6u);
    const char* ids[] = {"sans", "songti", "poem", "classic", "children", "magazine"};
    const char* names[] = {"无衬线现代", "宋体精排", "诗集留白", "学术注疏", "童书圆体", "杂志大字"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(list[i].id, ids[i]);
        EXPECT_EQ(list[i].name, names[i]);
        EXPECT_TRUE(list[i].extra_css.ends_with("\n"));
        EXPECT_TRUE(list[i].typography.dark_mode);
        EXPECT_FALSE(list[i].typography.vertical);
        EXPECT_FALSE(list[i].typography.force_indent);
    }
    EXPECT_EQ(list[0].typography, typography_default());
    EXPECT_EQ(list[1].description, "小说 · 文集 · 长文");
    const Typography& classic = list[3].typography;
    EXPECT_EQ(classic.font_family, R"("Noto Serif CJK SC", "Songti SC", "SimSun", serif)");
    EXPECT_EQ(classic.font_size, 15.5f);
    EXPECT_EQ(classic.margin_left, 1.8f);
    EXPECT_EQ(classic.text_align, "justify");
    EXPECT_EQ(list[2].typography.indent_em, 0.0f);
    EXPECT_EQ(list[5].extra_css, "h1 { font-size: 1.4em; }\np { text-align: left; margin: 0 0 0.9em; }\n");
    // 15.5 / 16 is exactly 0.96875.
    EXPECT_NE(build_main_css(classic, "").find("font-size: 0.969em; line-height: 1.80; margin: 1.00em 1.80em"),
              std::string::npos);
    EXPECT_EQ(builtin_templates(), list);
}

// A book's extra CSS loads nothing from outside the book: each rule or
// declaration naming such an address goes whole, read as a browser reads it.
TEST(BookCss, OutsideAddressesGoWithTheirRuleOrDeclaration) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string in;
        std::string out;
        std::size_t outside;
    };
    const Case cases[] = {
        {"import_url", "@import url(http://evil.example/a.css);\np{color:red}", "\np{color:red}", 1},
        {"import_string_and_media", "@import 'file:///etc/x.css' screen;p{}", "p{}", 1},
        {"escaped_at_keyword", "@\\69mport \"//evil.example/a.css\";p{}", "p{}", 1},
        {"background_declaration", "p{color:red;background:url( \"https://evil.example/b.png\" ) no-repeat;margin:0}",
         "p{color:red;margin:0}", 1},
        {"last_declaration_without_semicolon", "p{color:red;background:URL(/etc/passwd)}", "p{color:red;}", 1},
        {"escape_spelling_url", "p{background:\\75 rl(http://evil.example/b.png);color:red}", "p{color:red}", 1},
        {"comment_splitting_nothing", "p{/* url(http://evil.example/) */color:red}", "p{/* url(http://evil.example/) */color:red}", 0},
        {"image_set_strings", "p{background:image-set(\"a.png\" 1x,\"http://evil.example/b.png\" 2x)}", "p{}", 1},
        {"webkit_image_set_urls", "p{background:-webkit-image-set(url(../img/a.png) 1x,url(../../../x.png) 2x)}", "p{}", 1},
        {"font_face_src", "@font-face{font-family:X;src:local(\"X\"),url(http://evil.example/x.woff) format(\"woff\")}",
         "@font-face{font-family:X;}", 1},
        {"nested_in_media", "@media print{p{color:red;background:url(file:///tmp/a.png)}h1{x:y}}",
         "@media print{p{color:red;}h1{x:y}}", 1},
        {"selector_naming_one", "p:has(x)[a=\"b\"]{background:url(\\2f evil)}", "p:has(x)[a=\"b\"]{}", 1},
        {"climbing_percent_encoded", "p{background:url(%2e%2e/%2E%2e/%2e./x.png)}", "p{}", 1},
        {"backslash_climbing", "p{background:url('..\\\\..\\\\..\\\\x.png')}", "p{}", 1},
        {"tab_in_scheme", "p{background:url('ht\\9 tp://evil.example/')}", "p{}", 1},
        {"two_in_one_declaration", "p{background:url(http://a.example/),url(http://b.example/);color:red}",
         "p{color:red}", 2},
        // A string's line break ends it: what follows is declarations of their own.
        {"bad_string_then_url", "p{content:\"x\nbackground:url(http://evil.example/);color:red}", "p{color:red}", 1},
        // Only a ")" ends a function: a "}" inside it is part of it.
        {"brace_inside_function", "p{x:image-set( } \"http://evil.example/\" );color:red}", "p{color:red}", 1},
        // Inside the book, loading nothing or naming without loading: kept.
        {"inside_the_book", "p{background:url(../images/a.png)}q{background:url(\"../../mimetype\")}",
         "p{background:url(../images/a.png)}q{background:url(\"../../mimetype\")}", 0},
        {"data_and_fragment", "p{background:url(data:image/png;base64,AAAA);filter:url(#f)}",
         "p{background:url(data:image/png;base64,AAAA);filter:url(#f)}", 0},
        {"strings_that_are_no_address", "p::before{content:\"http://example.com/\";font-family:\"/x\"}",
         "p::before{content:\"http://example.com/\";font-family:\"/x\"}", 0},
        {"namespace", "@namespace svg url(http://www.w3.org/2000/svg);\r\np{}", "@namespace svg url(http://www.w3.org/2000/svg);\r\np{}", 0},
        // Cut places in the given text: a CR LF or NUL before them does not move them.
        {"crlf_before", "p{a:b}\r\n\r\nq{background:url(http://evil.example/)}\r\nr{}", "p{a:b}\r\n\r\nq{}\r\nr{}", 1},
        {"nul_before", "p{a:\"\0\"}q{background:url(/x)}"s, "p{a:\"\0\"}q{}"s, 1},
    };
    for (const Case& c : cases) {
        const BookCss got = css_within_book(c.in, STYLE_SHEET_DEPTH);
        EXPECT_EQ(got.css, c.out) << c.name;
        EXPECT_EQ(got.outside, c.outside) << c.name;
        EXPECT_EQ(css_within_book(got.css, STYLE_SHEET_DEPTH).outside, 0u) << c.name;
    }
    // Blocks nested beyond any real sheet are judged whole, without running
    // out of stack.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "a{";
    deep += "b:url(http://evil.example/)";
    const BookCss cut = css_within_book("p{color:red}" + deep, STYLE_SHEET_DEPTH);
    EXPECT_EQ(cut.outside, 1u);
    EXPECT_EQ(cut.css.find("evil"), std::string::npos);
    EXPECT_TRUE(cut.css.starts_with("p{color:red}a{")) << cut.css.substr(0, 40);

    EXPECT_EQ(outside_css_warning(3),
              "附加样式中有 3 处引用书外的地址（网址、本机文件或书外的路径），导出时已略去：书不从外部加载任何内容。");
}

// A unit is escaped only where, written plainly, it would read as the
// number's exponent.
TEST(CssWriter, EscapesAUnitOnlyWhereItWouldReadAsAnExponent) {
    const std::pair<const char*, const char*> cases[] = {
        {"3em", "3em"},         {"1.5ex -2E", "1.5ex -2E"}, {"3\\65 5", "3\\65 5"},
        {"3\\65-5", "3\\65 -5"}, {"3\\65+5", "3\\65 +5"}, {"3\\65-x", "3e-x"},
    };
    for (const auto& [in, out] : cases) {
        const auto tokens = css_tokens(in);
        const std::string written = css_text(tokens);
        EXPECT_EQ(written, out) << in;
        const auto again = css_tokens(written);
        ASSERT_EQ(again.size(), tokens.size()) << in;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_EQ(again[i].kind, tokens[i].kind) << in;
            EXPECT_EQ(again[i].value, tokens[i].value) << in;
        }
    }
}

}  // namespace
}  // namespace kordo::core
