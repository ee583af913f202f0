// The reply convention: compact text in one buffer, handed out by address.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "kt_internal.h"
#include "testutil.h"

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
    EXPECT_EQ(out, g_json_buf);
    EXPECT_STREQ(out, R"({"status":"ok","path":"/a/b \"c\"","x":1.5,"n":-9000000000,"t":true,"list":["a","b"]})");
}

TEST(Reply, NullOutJsonStillWritesTheBuffer) {
    strcpy(g_json_buf, "old");
    reply_builder r;
    r.add_str("k", "v");
    EXPECT_EQ(r.hand_out(nullptr), 0);
    EXPECT_STREQ(g_json_buf, R"({"k":"v"})");
}

TEST(Reply, LongRepliesAreCut) {
    std::string big(5000, 'a');
    reply_builder r;
    r.add_str("k", big.c_str());
    r.hand_out(nullptr);
    EXPECT_EQ(strlen(g_json_buf), 4095u);
}

TEST(Reply, InvalidUtf8IsRepairedNotStale) {
    strcpy(g_json_buf, R"({"stale":true})");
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
    strcpy(g_json_buf, R"({"stale":true})");
    reply_builder r;
    r.add_str("status", "ok");
    r.add_real("rtf", INFINITY);
    r.hand_out(nullptr);
    EXPECT_STREQ(g_json_buf, R"({"status":"ok","rtf":null})");
}
