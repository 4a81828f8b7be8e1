#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/thread_pool.hpp"
#include "epub-core/src/base/unicode.hpp"

namespace kordo::core {
namespace {

TEST(Crypto, DigestsAndUuid) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_NE(id, new_uuid_v4());
}

TEST(Crypto, Base64RoundTrip) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_decode("Zm9vYg=="), "foob");
    EXPECT_EQ(base64_decode("Zm9vYg"), "foob");
    EXPECT_EQ(base64_decode("Zm9v!"), std::nullopt);
    std::string bin("\x00\xff\x10\x80", 4);
    EXPECT_EQ(base64_decode(base64_encode(bin)), bin);
}

TEST(Crypto, LenientBase64SkipsBreaksAndPadding) {
    EXPECT_EQ(base64_decode_lenient("Zm9v\r\nYg = =\t"), "foob");
    EXPECT_EQ(base64_decode_lenient("Zm=9vY"), "foo");  // "=" anywhere; two bits left over
    EXPECT_EQ(base64_decode_lenient(""), "");
    EXPECT_EQ(base64_decode_lenient("data:image/png;base64,AAAA"), std::nullopt);
}

TEST(Unicode, DecodesAndRecoversFromBadBytes) {
    std::string s = "a\xE4\xB8\xAD\xF0\x9F\x98\x80\xFF" "b";
    std::vector<char32_t> got;
    for (std::size_t pos = 0; pos < s.size();) got.push_back(next_char(s, pos));
    EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0x4E2D, 0x1F600, REPLACEMENT_CHAR, U'b'}));
    EXPECT_EQ(char_count(s), 5u);
    EXPECT_FALSE(is_valid_utf8(s));
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(s)));
    std::size_t end = s.size() - 2;  // before 0xFF
    EXPECT_EQ(prev_char(s, end), 0x1F600u);
}

// Malformed sequences each give one U+FFFD and advance one byte, at any place.
TEST(Unicode, NextCharRefusesMalformedSequences) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<char32_t> chars;
    };
    const char32_t bad = REPLACEMENT_CHAR;
    for (const Case& c : std::vector<Case>{
             {"Overlong3", "\xE0\x80\x80", {bad, bad, bad}},
             {"Overlong2", "\xC0\x80", {bad, bad}},
             {"Surrogate", "\xED\xA0\x80", {bad, bad, bad}},
             {"AboveUnicode", "\xF4\x90\x80\x80", {bad, bad, bad, bad}},
             {"CutAtEnd", "a\xE4\xB8", {U'a', bad, bad}},
             {"CutBeforeAscii", "\xE4\xB8z", {bad, bad, U'z'}},
             {"LowestThreeByte", "\xE0\xA0\x80", {0x800}},
             {"HighestBmp", "\xEF\xBF\xBF", {0xFFFF}},
             {"AfterSurrogates", "\xEE\x80\x80", {0xE000}},
             {"TwoByte", "\xC2\xA0", {0xA0}},
         }) {
        std::vector<char32_t> got;
        for (std::size_t pos = 0; pos < c.bytes.size();) got.push_back(next_char(c.bytes, pos));
        EXPECT_EQ(got, c.chars) << c.name;
        const bool valid = std::find(c.chars.begin(), c.chars.end(), bad) == c.chars.end();
        EXPECT_EQ(is_valid_utf8(c.bytes), valid) << c.name;
    }
}

// A long text is checked in stretches on every core: a fault just before or
// after the place where one stretch ends is found as in one walk.
TEST(Unicode, LongTextsAreCheckedAsOneWalk) {
    std::string text;
    while (text.size() < (std::size_t{5} << 20)) text += "山门少年长剑月色江湖古道城楼烟雨书生将军大漠孤灯故人归期\n";
    // One walk, sequence by sequence, from the start.
    const auto one_walk = [](std::string_view s) {
        std::size_t i = 0;
        for (std::size_t len; i < s.size() && (len = utf8_sequence(s, i)) != 0;) i += len;
        return i;
    };
    const auto stretches = text_stretches(text);
    ASSERT_GT(stretches.size(), 1u);
    EXPECT_EQ(utf8_valid_up_to(text), text.size());
    for (const auto& [start, end] : stretches) {
        if (start == 0) continue;
        for (std::size_t at : {start - 2, start - 1, start, start + 1}) {
            std::string faulty = text;
            faulty[at] = '\xFF';
            EXPECT_EQ(utf8_valid_up_to(faulty), one_walk(faulty)) << at;
            EXPECT_LE(one_walk(faulty), at);
        }
    }
}

TEST(Unicode, PropertiesAndCase) {
    EXPECT_TRUE(is_white_space(0x3000));
    EXPECT_TRUE(is_white_space(0x85));
    EXPECT_FALSE(is_white_space(0x200B));
    EXPECT_TRUE(is_alphabetic(0x4E2D));
    EXPECT_TRUE(is_numeric(0x2167));  // Roman numeral eight, Nl
    EXPECT_FALSE(is_alphanumeric(U'-'));
    EXPECT_EQ(to_lower("ÀB ΣΑΣ"), "àb σας");
    EXPECT_EQ(to_lower("İ"), "i\xCC\x87");
}

TEST(Regex, UnicodeClassesNamedGroupsAndReplace) {
    auto re = Regex::compile(R"((?P<num>\d+)\s*章)");
    ASSERT_TRUE(re) << re.error();
    auto m = re->find("第１２\xE3\x80\x80章");  // full-width digits, ideographic space
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->group("第１２\xE3\x80\x80章", *re->group_index("num")), "１２");
    EXPECT_EQ(*re->replace_all("1章 22章", "[$num/${1}$$]"), "[1/1$] [22/22$]");

    auto dollar = Regex::fixed("a$");
    EXPECT_FALSE(dollar.matches("a\n"));
    EXPECT_TRUE(dollar.matches("ba"));

    auto ci = Regex::compile("chapter", {.case_insensitive = true});
    EXPECT_TRUE(ci->matches("CHAPTER 1"));
    EXPECT_EQ(Regex::fixed("x*").find_all("a中b")->size(), 4u);
}

TEST(Regex, ErrorsAndLimits) {
    auto bad = Regex::user("(abc");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("missing closing parenthesis"), std::string::npos) << bad.error();

    auto evil = Regex::user("(a+)+$");
    ASSERT_TRUE(evil);
    std::string subject(40, 'a');
    subject += 'b';
    auto r = evil->is_match(subject);
    EXPECT_FALSE(r);  // the match limit ends it instead of running for ages

    std::string text = "a.b*c";
    auto lit = Regex::compile(Regex::escape(text));
    EXPECT_TRUE(lit->matches("xa.b*cx"));
    EXPECT_FALSE(lit->matches("aXb*c"));
}

TEST(ThreadPool, RunsTasksAndGrowsForBlockedWork) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
    // Declared after what its tasks share, so that its workers are joined
    // before that goes out of scope.
    ThreadPool pool(1, 16);
    for (int i = 0; i < 4; ++i) {
        pool.spawn([&] {
            std::unique_lock lock(mu);
            ++started;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
    }
    {
        // Four tasks that block each other only finish if each got its own worker.
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 4; }));
        release = true;
        cv.notify_all();
    }
}

TEST(ThreadPool, ForEachIndexRunsEveryIndexOnceAndPassesTheFirstFailureOn) {
    ThreadPool pool(2, 16);
    std::vector<std::atomic<int>> seen(1000);
    pool.for_each_index(seen.size(), [&](std::size_t i) { ++seen[i]; }, 8);
    for (const auto& n : seen) ASSERT_EQ(n.load(), 1);
    pool.for_each_index(0, [](std::size_t) { FAIL() << "no index to run"; }, 8);

    EXPECT_THROW(pool.for_each_index(
                     100, [](std::size_t i) { if (i == 3) throw std::runtime_error("失败"); }, 4),
                 std::runtime_error);
}

// A thread starter that starts `allowed` threads and then fails as the
// system does when it has no room for another stack.
ThreadPool::ThreadStarter failing_after(std::size_t allowed) {
    auto started = std::make_shared<std::atomic<std::size_t>>(0);
    return [started, allowed](std::function<void()> body) {
        if (started->fetch_add(1) >= allowed) throw std::system_error(EAGAIN, std::generic_category(), "线程");
        std::thread(std::move(body)).detach();
    };
}

TEST(ThreadPool, HelpersThatCannotStartLeaveTheirShareToTheCaller) {
    for (const std::size_t allowed : {0u, 1u, 2u}) {
        ThreadPool pool(1, 16, failing_after(allowed));
        {
            // Locals of a caller that returns while a queued helper has not run
            // yet: the helper must never reach them.
            std::vector<std::atomic<int>> seen(2000);
            pool.for_each_index(seen.size(), [&](std::size_t i) {
                if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++seen[i];
            }, 8);
            for (const auto& n : seen) ASSERT_EQ(n.load(), 1) << allowed;
        }
        EXPECT_EQ(pool.thread_count(), allowed) << allowed;
    }
    // With no worker at all a task cannot run: spawn says so and keeps nothing.
    ThreadPool none(1, 16, failing_after(0));
    EXPECT_THROW(none.spawn([] { FAIL() << "never started"; }), std::system_error);
    // spawn_or_run leaves it to the caller instead.
    bool ran = false;
    none.spawn_or_run([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(ThreadPool, AWorkerThatCannotStartAnotherRunsWhatItSpawnsItself) {
    // The one worker spawns a task and waits for it: queued behind itself, the
    // task would never run.
    ThreadPool pool(1, 16, failing_after(1));
    std::promise<std::pair<std::thread::id, std::thread::id>> threads;
    auto answered = threads.get_future();
    pool.spawn([&] {
        std::promise<std::thread::id> inner;
        auto done = inner.get_future();
        pool.spawn([&] { inner.set_value(std::this_thread::get_id()); });
        done.wait();
        threads.set_value({std::this_thread::get_id(), done.get()});
    });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [outer, inner] = answered.get();
    EXPECT_EQ(outer, inner);
    EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(ThreadPool, FailingThreadStartsFailEveryDetachedStart) {
    {
        FailingThreadStarts failing;
        EXPECT_THROW(start_detached([] {}), std::system_error);
        ThreadPool pool(1, 4);
        EXPECT_THROW(pool.spawn([] {}), std::system_error);
    }
    std::promise<void> ran;
    start_detached([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace kordo::core
