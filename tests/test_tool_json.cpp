// The tool's JSON (tools/json): replies read in place with fallbacks for whatever is missing or
// of another type, and objects written by yyjson that stay JSON whatever goes in (file names of
// any bytes, NaN, a reply that is not JSON), members in the order they were added.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "json.h"

namespace {

using kt_tool::json_doc;
using kt_tool::json_object;

// Each row goes through all four readers, so the columns a row is not about hold that reader's
// fallback: "?", -1, true or an empty list.
struct lookup_case {
    const char *name;
    const char *text;  // nullptr: no reply at all
    std::string want_text;
    double want_number;
    bool want_bool;
    std::vector<std::string> want_texts;
};

// Every lookup asks for key "k", with the fallbacks "?", -1 and true.
const lookup_case LOOKUPS[] = {
    {"string", R"({"k":"a\"b"})", "a\"b", -1.0, true, {}},
    {"integer", R"({"k":42})", "?", 42.0, true, {}},
    {"negative_real", R"({"k":-2.5})", "?", -2.5, true, {}},
    {"false", R"({"k":false})", "?", -1.0, false, {}},
    {"array_of_mixed_items", R"({"k":["x",1,"y",null]})", "?", -1.0, true, {"x", "y"}},
    {"first_of_duplicate_keys", R"({"k":"first","k":"second"})", "first", -1.0, true, {}},
    {"missing_member", R"({"other":1})", "?", -1.0, true, {}},
    {"null_member", R"({"k":null})", "?", -1.0, true, {}},
    {"not_an_object", R"(["k"])", "?", -1.0, true, {}},
    {"not_json", "{\"k\":1", "?", -1.0, true, {}},
    {"trailing_text", R"({"k":1} x)", "?", -1.0, true, {}},
    {"nan_literal", R"({"k":NaN})", "?", -1.0, true, {}},
    {"empty_text", "", "?", -1.0, true, {}},
    {"no_reply", nullptr, "?", -1.0, true, {}},
};

// gtest finds this by argument-dependent lookup when it reports a parameter, so it must stay in
// the struct's namespace; without it the struct is printed as raw bytes.
void PrintTo(const lookup_case &c, std::ostream *os) { *os << c.name; }

class Lookups : public ::testing::TestWithParam<lookup_case> {};

TEST_P(Lookups, GiveTheMemberOrTheFallback) {
    const lookup_case &c = GetParam();
    // The document is built even from null, empty or broken text and its root is passed on
    // unchecked, so the readers have to cope with whatever root() gives then.
    const json_doc doc(c.text);
    EXPECT_EQ(kt_tool::reply_text(doc.root(), "k"), c.want_text);
    EXPECT_EQ(kt_tool::reply_number(doc.root(), "k", -1.0), c.want_number);
    // With the fallback true, a member holding false can be told from a member that was not read.
    EXPECT_EQ(kt_tool::reply_bool(doc.root(), "k", true), c.want_bool);
    EXPECT_EQ(kt_tool::reply_texts(doc.root(), "k"), c.want_texts);
}

INSTANTIATE_TEST_SUITE_P(Table, Lookups, ::testing::ValuesIn(LOOKUPS),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(Lookups, NestedObjectsAreReadInPlace) {
    const json_doc doc(std::string(R"({"int8":{"file":"m.onnx","snr_db":31.5}})"));
    // int8 points into the document, so doc has to outlive the lookups below.
    yyjson_val *int8 = yyjson_obj_get(doc.root(), "int8");
    EXPECT_EQ(kt_tool::reply_text(int8, "file"), "m.onnx");
    EXPECT_EQ(kt_tool::reply_number(int8, "snr_db"), 31.5);
}

struct write_case {
    const char *name;
    // A plain function pointer is enough: the lambdas in the table capture nothing, as NaN and INF
    // are namespace constants.
    void (*fill)(json_object &);
    const char *want;
};

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Each byte that is not part of valid UTF-8 becomes its own U+FFFD (EF BF BD): the cut pair e2 82
// gives two, the surrogate ed a0 80 three, f4 90 80 80 four, while the valid c3 a9 passes
// unchanged. The number 18446744073709551615 is the largest 64-bit unsigned value and would not
// fit a signed one. Rounding -0.00049 to three decimals gives -0.000, with its sign kept.
const write_case WRITES[] = {
    {"members_in_the_order_added",
     [](json_object &o) { o.add_text("z", "1").add_bool("a", true).add_int("m", -3).add_uint("b", 18446744073709551615u); },
     R"({"z":"1","a":true,"m":-3,"b":18446744073709551615})"},
    {"text_escaped", [](json_object &o) { o.add_text("f", "quote \" back \\ tab\t\x01"); },
     R"({"f":"quote \" back \\ tab\t\u0001"})"},
    {"stray_bytes_become_replacement_characters",
     [](json_object &o) { o.add_text("f", "latin1 \xe9\xff, cut \xe2\x82, overlong \xc0\xaf, ok \xc3\xa9"); },
     "{\"f\":\"latin1 \xEF\xBF\xBD\xEF\xBF\xBD, cut \xEF\xBF\xBD\xEF\xBF\xBD, overlong \xEF\xBF\xBD\xEF\xBF\xBD, ok "
     "\xc3\xa9\"}"},
    {"surrogate_and_past_unicode_refused",
     [](json_object &o) { o.add_text("f", "\xed\xa0\x80|\xf4\x90\x80\x80"); },
     "{\"f\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
    {"fixed_keeps_its_decimals",
     [](json_object &o) { o.add_fixed("a", 30.0, 3).add_fixed("b", -0.00049, 3).add_fixed("c", 2.71828, 1); },
     R"({"a":30.000,"b":-0.000,"c":2.7})"},
    {"fixed_not_finite_is_null", [](json_object &o) { o.add_fixed("a", NaN, 3).add_fixed("b", -INF, 3); },
     R"({"a":null,"b":null})"},
    {"a_reply_copied", [](json_object &o) { o.add_int("n", 1).add_json("stream", R"( {"x":[1,2.5,"s"],"y":{}} )"); },
     R"({"n":1,"stream":{"x":[1,2.5,"s"],"y":{}}})"},
    {"a_reply_that_is_not_json_is_null", [](json_object &o) { o.add_json("stream", "").add_json("bad", "{\"x\":"); },
     R"({"stream":null,"bad":null})"},
    {"objects_and_arrays_of_them",
     [](json_object &o) {
         json_object a, b;
         a.add_int("i", 0);
         b.add_int("i", 1);
         std::vector<json_object> items;
         items.push_back(std::move(a));
         items.push_back(std::move(b));
         json_object server;
         server.add_bool("running", false);
         // items and server are destroyed when this lambda returns, and text() is called only
         // afterwards, so o must not depend on them still being there.
         o.add_array("devices", items).add_array("none", {}).add_object("server", server);
     },
     R"({"devices":[{"i":0},{"i":1}],"none":[],"server":{"running":false}})"},
};

void PrintTo(const write_case &c, std::ostream *os) { *os << c.name; }

class Writes : public ::testing::TestWithParam<write_case> {};

TEST_P(Writes, GiveThisText) {
    json_object o;
    GetParam().fill(o);
    EXPECT_EQ(o.text(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, Writes, ::testing::ValuesIn(WRITES),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(Writes, WhatJsonCannotHoldIsRefusedNotWritten) {
    for (const double v : {NaN, INF, -INF}) {
        json_object o;
        // add_number stands outside the EXPECT_THROW: the bad value is accepted here and the
        // refusal comes from text(). add_fixed differs, as it turns such a value into null.
        o.add_number("x", v);
        EXPECT_THROW(o.text(), std::invalid_argument) << v;
    }
}

TEST(Writes, AMovedObjectKeepsItsMembers) {
    json_object first;
    first.add_text("voices_dir", "/v");
    json_object second(std::move(first));
    EXPECT_EQ(second.add_bool("more", true).text(), R"({"voices_dir":"/v","more":true})");
    // std::logic_error is the base of std::invalid_argument, so this check accepts either of them.
    EXPECT_THROW(first.text(), std::logic_error);  // NOLINT: the moved-from object is checked on purpose
}

}  // namespace
