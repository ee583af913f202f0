// The reply convention: compact text in one buffer per thread, handed out by address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "reply.h"
#include "testutil.h"

using namespace kt;

TEST(Reply, CompactInInsertionOrderWithTypes) {
    reply_builder r;
    r.add_str("status", "ok");
    r.add_str("path", "/a/b \"c\"");
    r.add_real("x", 1.5);
    r.add_int("n", -9000000000LL);
    r.add_bool("t", true);
    const char *names[] = {"a", "b"};
    r.add_str_array("list", names, 2);
    const char *out = nullptr;
    EXPECT_EQ(r.hand_out(&out), 0);
    EXPECT_EQ(out, reply_buffer());
    EXPECT_STREQ(out, R"({"status":"ok","path":"/a/b \"c\"","x":1.5,"n":-9000000000,"t":true,"list":["a","b"]})");
}

TEST(Reply, NullOutJsonStillWritesTheBuffer) {
    strcpy(reply_buffer(), "old");
    reply_builder r;
    r.add_str("k", "v");
    EXPECT_EQ(r.hand_out(nullptr), 0);
    EXPECT_STREQ(reply_buffer(), R"({"k":"v"})");
}

TEST(Reply, LongTextsAreShortenedUntilTheReplyFits) {
    // Cut at 4095 bytes a reply would not parse: its long texts lose their middles instead,
    // whatever their bytes cost once escaped, and the short ones stay whole.
    auto repeat = [](const std::string &unit, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    const std::string path_a = "/in/" + repeat("a", 2026), path_b = "/out/" + repeat("b", 2025);
    struct row {
        const char *name;
        std::vector<std::string> texts;
    } rows[] = {
        {"one long text", {"ok", repeat("x", 5000)}},
        {"two paths of 2030 bytes", {"ok", path_a, path_b}},
        // A std::string first: GCC 12 at -O3 takes a literal + a temporary for an overlapping copy
        // and stops the Release build (-Wrestrict).
        {"multi-byte characters", {"ok", std::string("<") + repeat("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4", 700) + ">"}},
        {"quotes escaped to two bytes", {"ok", repeat("\"", 3000)}},
        {"control bytes escaped to six", {"ok", "start" + repeat("\x01", 1000) + "end"}},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        reply_builder r;
        static const char *const keys[] = {"k0", "k1", "k2"};  // the builder keeps keys by reference
        for (size_t i = 0; i < c.texts.size(); ++i) r.add_str(keys[i], c.texts[i].c_str());
        r.add_real("x", 0.25);
        const char *names[] = {"female", "deep"};
        r.add_str_array("voices", names, 2);
        const char *out = nullptr;
        r.hand_out(&out);
        const size_t len = strlen(out);
        EXPECT_LE(len, 4095u);
        EXPECT_GT(len, 3000u);  // shortened to fit, not to nothing
        kt_test::json j(out);
        ASSERT_TRUE(j.ok()) << out;
        EXPECT_EQ(yyjson_get_real(j.get("x")), 0.25);
        EXPECT_EQ(yyjson_arr_size(j.get("voices")), 2u);
        for (size_t i = 0; i < c.texts.size(); ++i) {
            const std::string &want = c.texts[i];
            const std::string got = yyjson_get_str(j.get(keys[i]));
            if (want.size() < 100) {
                EXPECT_EQ(got, want);
                continue;
            }
            ASSERT_LT(got.size(), want.size());
            const size_t dots = got.find("...");
            ASSERT_NE(dots, std::string::npos);
            EXPECT_GT(dots, 100u);
            EXPECT_EQ(want.compare(0, dots, got, 0, dots), 0) << "the start is kept";
            const size_t tail = got.size() - dots - 3;
            EXPECT_GT(tail, 100u);
            EXPECT_EQ(want.compare(want.size() - tail, tail, got, dots + 3, tail), 0) << "the end is kept";
        }
    }
}

TEST(Reply, InvalidUtf8IsRepairedNotStale) {
    strcpy(reply_buffer(), R"({"stale":true})");
    struct { const char *in; const char *want; } cases[] = {
        {"caf\xE9.wav", "caf\xEF\xBF\xBD.wav"},                    // Latin-1 e acute
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                // valid UTF-8 stays as it is
        {"a\xC3", "a\xEF\xBF\xBD"},                                // cut short at the end
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate, byte by byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
    };
    for (const auto &c : cases) {
        reply_builder r;
        r.add_str("path", c.in);
        const char *out = nullptr;
        r.hand_out(&out);
        kt_test::json j(out);
        ASSERT_TRUE(j.ok()) << out;
        EXPECT_STREQ(yyjson_get_str(j.get("path")), c.want);
    }
}

TEST(Reply, NonFiniteRealGivesNullNotStale) {
    strcpy(reply_buffer(), R"({"stale":true})");
    reply_builder r;
    r.add_str("status", "ok");
    r.add_real("rtf", INFINITY);
    r.hand_out(nullptr);
    EXPECT_STREQ(reply_buffer(), R"({"status":"ok","rtf":null})");
}

// A host may keep a reply from a thread that has ended. Enough threads come and go afterwards
// that the C library releases the ended thread's stack, where a thread_local buffer would lie;
// the text must still be there.
TEST(Reply, TextFromAnEndedThreadStaysReadable) {
    const char *kept = nullptr;
    std::thread([&] {
        reply_builder r;
        r.add_str("from", "an ended thread");
        r.hand_out(&kept);
    }).join();
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> others;
        for (int i = 0; i < 16; ++i) others.emplace_back([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        for (auto &t : others) t.join();
    }
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept, R"({"from":"an ended thread"})");

    // A buffer given back is taken again by a later thread, so threads that come and go one
    // after another share a few buffers rather than each keeping one.
    std::vector<const char *> seen;
    for (int i = 0; i < 8; ++i) {
        std::thread([&] {
            reply_builder r;
            r.add_int("i", i);
            const char *p = nullptr;
            r.hand_out(&p);
            seen.push_back(p);
        }).join();
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_LE(std::unique(seen.begin(), seen.end()) - seen.begin(), 2);
}
