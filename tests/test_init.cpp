// Initialisation and teardown, the information reply, the voice table, and the error text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "kaltrane.h"
#include "reply.h"
#include "runtime.h"
#include "sizes.h"
#include "state.h"
#include "testutil.h"
#include "voices.h"

using namespace kt;

using namespace kt_test;

namespace {

// Starts and stops the library with kaltrane_init and kaltrane_cleanup, then checks the result
// through the public calls and through the library's own globals, such as g_initialized and
// g_voices. Those globals are shared by the tests of one process, so the fixtures end with a
// cleanup and direct changes to them have to be made with later checks in mind. Model folders come
// ready-made from test_model or are built in a temp_dir before the init that reads them. Refusals
// are judged by the return value first and the stored error text second, as that text outlives a
// later success.
std::vector<std::string> voices_of(const char *reply) {
    json j(reply);
    std::vector<std::string> names;
    yyjson_val *arr = j.get("voices");
    for (size_t i = 0; i < yyjson_arr_size(arr); ++i) names.emplace_back(yyjson_get_str(yyjson_arr_get(arr, i)));
    return names;
}

// Makes each element tell both its voice and its index: ramp(300)[1] is 301. Whole numbers this
// small are exact in a float, so tests can compare them with EXPECT_EQ after a trip through a
// file.
std::vector<float> ramp(float start) {
    std::vector<float> v(EMBEDDING_DIM);
    for (int i = 0; i < EMBEDDING_DIM; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

class Init : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves the test body early, and before tmp is destroyed, so the
    // library is shut down while its model folder still exists.
    void TearDown() override { kaltrane_cleanup(); }
    temp_dir tmp;
};

}  // namespace

// Both calls have to work on an uninitialised library, and the error text has to be an empty
// string rather than null. This holds only if nothing earlier in the process has left an error
// text.
TEST_F(Init, VersionAndLastErrorBeforeAnything) {
    EXPECT_STREQ(kaltrane_version(), "1.1.0");
    EXPECT_STREQ(kaltrane_last_error(), "");
}

TEST_F(Init, InformationReplyIsExact) {
    const char *reply = nullptr;
    ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), &reply), 0) << error_text();
    // The caller gets the address of the shared reply buffer, not a copy, so it must not free it
    // and must copy the text to keep it past the next reply.
    EXPECT_EQ(reply, reply_buffer());
    // No voice files in this folder: the synthetic set stands in, with the same names.
    EXPECT_STREQ(reply,
                 R"({"voices":["female","deep","robot"],"custom_available":true,"realtime":true,)"
                 R"("engine":"openvoice_v2","version":"1.0.0"})");
    EXPECT_EQ(g_initialized, 1);
    // Not the same value as the reply's "version" field, which is 1.0.0.
    EXPECT_STREQ(kaltrane_version(), "1.1.0");
}

TEST_F(Init, NullOrEmptyDirectoryIsRefusedAndUninitialises) {
    // A working library is needed first, or g_initialized being 0 afterwards would prove nothing.
    // The null directory shows the change from 1 to 0; the empty one then starts from an
    // uninitialised library.
    ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), nullptr), 0);
    // The cast gives both list elements the type const char *, without which the list's type could
    // not be deduced.
    for (const char *dir : {static_cast<const char *>(nullptr), ""}) {
        const char *reply = "untouched";
        EXPECT_EQ(kaltrane_init(dir, &reply), -1);
        EXPECT_STREQ(reply, "untouched");
        EXPECT_EQ(error_text(), "models_dir is NULL or empty");
        EXPECT_EQ(g_initialized, 0);
    }
}

TEST_F(Init, TrailingSeparatorsAreTrimmed) {
    const std::string dir = test_model("observe");
    // Slash, backslash, space and tab are trimmed in any mixture, so "/ \t\\/" disappears whole;
    // the last, empty tail is the unchanged case. Each pass initialises again with no cleanup
    // between, which must also succeed.
    for (const char *tail : {"/", "//", "\\", " ", "\t", "/ \t\\/", ""}) {
        SCOPED_TRACE(std::string("tail [") + tail + "]");
        ASSERT_EQ(kaltrane_init((dir + tail).c_str(), nullptr), 0) << error_text();
        EXPECT_EQ(std::string(g_models_dir), dir);
    }
}

// The check for an empty directory comes before the trimming: "/" passes it, is then cut to "",
// and the model path becomes "/openvoice_converter.onnx". Hence the runtime's error here and not
// "models_dir is NULL or empty".
TEST_F(Init, OnlySeparatorsMeansTheRoot) {
    EXPECT_EQ(kaltrane_init("/", nullptr), -1);
    EXPECT_STREQ(g_models_dir, "");
    EXPECT_EQ(error_text().rfind("CreateSession: ", 0), 0u) << error_text();
    EXPECT_NE(error_text().find("/openvoice_converter.onnx"), std::string::npos) << error_text();
}

// A line feed is not among the trimmed characters, so the path names a folder that does not exist.
// The path stays in g_models_dir even though the init fails.
TEST_F(Init, TrailingLineFeedStaysInThePath) {
    const std::string dir = test_model("observe") + "\n";
    EXPECT_EQ(kaltrane_init(dir.c_str(), nullptr), -1);
    EXPECT_EQ(std::string(g_models_dir), dir);
    EXPECT_EQ(error_text().rfind("CreateSession: ", 0), 0u) << error_text();
}

// Every broken model folder fails with the runtime's own words behind "CreateSession: ", leaves
// the library uninitialised and releases what the attempt created.
struct broken_case {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *what;
    // Source file for each model; an empty string leaves that model out of the folder.
    const char *converter;
    const char *speaker;
};

class BrokenModels : public ::testing::TestWithParam<broken_case> {
protected:
    void TearDown() override { kaltrane_cleanup(); }
};

TEST_P(BrokenModels, FailWithCreateSession) {
    temp_dir tmp;
    const broken_case &c = GetParam();
    make_models_dir(tmp.path(), c.converter, c.speaker);
    const char *reply = "untouched";
    EXPECT_EQ(kaltrane_init(tmp.path().c_str(), &reply), -1);
    EXPECT_STREQ(reply, "untouched");
    const std::string err = kaltrane_last_error();
    EXPECT_EQ(err.rfind("CreateSession: ", 0), 0u) << err;
    EXPECT_GT(err.size(), strlen("CreateSession: ")) << "the runtime's message is missing";
    EXPECT_EQ(g_initialized, 0);
    // The converter is opened before the speaker model, so the cases with a good converter and a
    // bad speaker show that a session already created is released again.
    EXPECT_EQ(g_sess_converter, nullptr);
    EXPECT_EQ(g_sess_speaker, nullptr);
    EXPECT_EQ(g_mem, nullptr);
    EXPECT_EQ(g_env, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenModels,
    ::testing::Values(broken_case{"no_converter", "", "speaker_mean.onnx"},
                      broken_case{"no_speaker", "converter_echo.onnx", ""},
                      broken_case{"nothing", "", ""},
                      broken_case{"converter_not_a_model", "not_a_model.onnx", "speaker_mean.onnx"},
                      broken_case{"speaker_empty_file", "converter_echo.onnx", "empty.onnx"}),
    [](const auto &param_info) { return std::string(param_info.param.what); });

TEST_F(Init, MissingConverterDoesNotTryTheSpeakerModel) {
    // The speaker file is a directory: opening it would give a different runtime message.
    make_models_dir(tmp.path(), "", "");
    // Success here also shows that the empty names above created no file at this path.
    ASSERT_EQ(mkdir(tmp.file("openvoice_speaker.onnx").c_str(), 0755), 0);
    EXPECT_EQ(kaltrane_init(tmp.path().c_str(), nullptr), -1);
    EXPECT_NE(error_text().find("openvoice_converter.onnx"), std::string::npos) << error_text();
    EXPECT_EQ(error_text().find("openvoice_speaker.onnx"), std::string::npos) << error_text();
}

TEST_F(Init, CleanupIsIdempotentAndGatesFollow) {
    kaltrane_cleanup();  // not initialised: nothing happens
    ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), nullptr), 0);
    const std::string in = tmp.file("in.wav"), out = tmp.file("out.wav");
    write_wav16(in, noise16(4096, 3000), 1, 22050);
    // A conversion that works first shows that the input, the paths and the voice are valid, so
    // the same call can later be refused only because of the cleanup.
    ASSERT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), "deep", nullptr), 0) << error_text();
    // Removes the good output, so that the later existence check can only find a file written by
    // the refused call.
    std::remove(out.c_str());
    kaltrane_cleanup();
    EXPECT_EQ(g_initialized, 0);
    EXPECT_EQ(g_voice_count, 0);
    EXPECT_EQ(g_sess_converter, nullptr);
    EXPECT_EQ(g_env, nullptr);
    kaltrane_cleanup();
    EXPECT_STREQ(kaltrane_version(), "1.1.0");

    // After the cleanup the gated functions refuse, touching neither the caller's pointer, the
    // reply text nor any file.
    expect_convert_failure(in, out, "kaltrane is not initialized");
    EXPECT_FALSE(std::filesystem::exists(out));
    expect_clone_failure(in, "kaltrane is not initialized");
    g_custom_loaded = 0;
    // With a null out pointer, the shared buffer is the one place where a reply could show, so it
    // gets a known text first.
    strcpy(reply_buffer(), "previous");
    EXPECT_EQ(kaltrane_rt_start("female", nullptr), -1);
    EXPECT_EQ(error_text(), "kaltrane is not initialized");
    EXPECT_STREQ(reply_buffer(), "previous");
}

// Success does not clear the text. A caller must therefore look at the return value first and read
// the text only after a failure.
TEST_F(Init, ErrorTextSurvivesSuccess) {
    EXPECT_EQ(kaltrane_init("", nullptr), -1);
    ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), nullptr), 0);
    EXPECT_EQ(error_text(), "models_dir is NULL or empty");
}

TEST_F(Init, SecondReplyOverwritesTheFirst) {
    const char *first = nullptr;
    const char *second = nullptr;
    ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), &first), 0);
    strcpy(reply_buffer(), "{}");  // stands for another reply written in between
    ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), nullptr), 0);  // null out_json: still written
    EXPECT_EQ(std::string(reply_buffer()).rfind("{\"voices\"", 0), 0u);
    ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), &second), 0);
    // The address stays the same across inits, so a caller still holding the first pointer sees
    // the latest text through it.
    EXPECT_EQ(first, second);
}

TEST(ErrorText, LongMessagesAreCut) {
    std::string longer(3000, 'x');
    // 2047 characters and the terminator make 2048 bytes; a longer message loses its end instead
    // of being dropped. The text is stored even though the code passed is KALTRANE_OK.
    set_error(KALTRANE_OK, "%s", longer.c_str());
    EXPECT_EQ(strlen(kaltrane_last_error()), 2047u);
}

// A failed runtime call is reported as its label, ": " and the runtime's words, or "unknown ORT
// error" when the status has none; a null status is a success and leaves the text alone.
TEST(ErrorText, RuntimeFailuresByTheirLabel) {
    const OrtApi *real = ort_api();
    // The runtime's table with a message query that finds no text, as some statuses give.
    static OrtApi no_message;
    // Copies the whole table so that every entry but the replaced one still works on a real
    // status.
    no_message = *real;
    no_message.GetErrorMessage = [](const OrtStatus *) noexcept -> const char * { return nullptr; };
    const struct {
        const char *name;
        const OrtApi *api;
        const char *runtime_message;  // nullptr: no status at all
        const char *expected;
    } rows[] = {
        {"with the runtime's words", real, "it broke", "CreateEnv: it broke"},
        {"without any", &no_message, "ignored", "CreateEnv: unknown ORT error"},
        {"no status", real, nullptr, "before"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A known text before each row, so that the row without a status can show it was left
        // alone.
        set_error(KALTRANE_OK, "%s", "before");
        OrtStatus *status = r.runtime_message ? real->CreateStatus(ORT_FAIL, r.runtime_message) : nullptr;
        // The altered table is in place only for this one call and is put back before the check,
        // so later code does not run with it.
        g_ort = r.api;
        ort_fail("CreateEnv", status);
        g_ort = real;
        EXPECT_EQ(error_text(), r.expected);
    }
}

// --- the voice table -------------------------------------------------------------------------

class Voices : public Init {
protected:
    // Writes the voice files before the init, as that is when they are read. A failed ASSERT
    // leaves only this helper, not the calling test.
    void init_with(const std::vector<std::pair<const char *, std::vector<uint8_t>>> &files, const char **reply = nullptr) {
        make_models_dir(tmp.path(), "converter_echo.onnx", "speaker_mean.onnx");
        for (const auto &[name, bytes] : files) write_file(tmp.file(std::string(name) + ".bin"), bytes);
        ASSERT_EQ(kaltrane_init(tmp.path().c_str(), reply), 0) << error_text();
    }
};

TEST_F(Voices, BuiltInFilesInOrder) {
    const char *reply = nullptr;
    // The files are given out of order on purpose: the reply follows the built-in order, whatever
    // order they were written in.
    init_with({{"robot", voice_bytes(ramp(300))}, {"female", voice_bytes(ramp(100), 17)}, {"deep", voice_bytes(ramp(200))}},
              &reply);
    EXPECT_STREQ(reply,
                 R"({"voices":["female","deep","robot"],"custom_available":true,"realtime":true,)"
                 R"("engine":"openvoice_v2","version":"1.0.0"})");
    ASSERT_EQ(g_voice_count, 3);
    EXPECT_EQ(get_voice_embedding("female")[0], 100.0f);
    EXPECT_EQ(get_voice_embedding("female")[255], 355.0f);  // bytes after the first 1024 ignored
    EXPECT_EQ(get_voice_embedding("deep")[0], 200.0f);
    EXPECT_EQ(get_voice_embedding("ROBOT")[1], 301.0f);
}

TEST_F(Voices, LoadedFilesArePackedAndNeverMixedWithSynthetic) {
    const char *reply = nullptr;
    std::vector<uint8_t> short_file = voice_bytes(ramp(100));
    short_file.pop_back();  // 1023 bytes: not a voice file
    init_with({{"female", short_file}, {"robot", voice_bytes(ramp(300))}}, &reply);
    EXPECT_EQ(voices_of(reply), (std::vector<std::string>{"robot"}));
    // The rejected "female" leaves "robot" as the only voice, in slot 0. An unknown name falls
    // back to slot 0, so asking for "female" gives robot's 300. One good file is enough to keep
    // all synthetic voices out.
    EXPECT_EQ(get_voice_embedding("female"), g_voices[0].embedding);
    EXPECT_EQ(get_voice_embedding("female")[0], 300.0f);
}

// With no voice file, three synthetic voices stand in: within [-1, 1], distinct, each going on
// 100 values further along the one sequence the one before it follows, and written whole by
// every init.
TEST_F(Voices, SyntheticSet) {
    init_with({});
    ASSERT_EQ(g_voice_count, 3);
    // Compares bit patterns, so the voices must agree exactly, not just within rounding.
    auto values = [](const char *name) {
        const float *v = get_voice_embedding(name);
        std::vector<uint32_t> bits(EMBEDDING_DIM);
        for (int j = 0; j < EMBEDDING_DIM; ++j) bits[j] = bits_of(v[j]);
        return bits;
    };
    const std::vector<uint32_t> female = values("female"), deep = values("deep"), robot = values("robot");
    EXPECT_NE(female, deep);
    EXPECT_NE(deep, robot);
    int outside = 0;  // of [-1, 1], NaN included
    // The comparison is negated because any comparison with NaN is false: a test for "greater than
    // 1" would let NaN through.
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < EMBEDDING_DIM; ++j) outside += !(std::fabs(g_voices[k].embedding[j]) <= 1.0f);
    EXPECT_EQ(outside, 0);
    const auto from = [](const std::vector<uint32_t> &v, int at) { return std::vector<uint32_t>(v.begin() + at, v.end()); };
    const auto upto = [](const std::vector<uint32_t> &v, int n) { return std::vector<uint32_t>(v.begin(), v.begin() + n); };
    // Value j of voice k is sin(0.1 * (100 * k + j)). So deep[0] is sin(10), which is also
    // female[100], and the two share 256 - 100 = 156 values.
    EXPECT_EQ(upto(deep, EMBEDDING_DIM - 100), from(female, 100));
    EXPECT_EQ(upto(robot, EMBEDDING_DIM - 100), from(deep, 100));
    const float *f = get_voice_embedding("female");
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_NEAR(f[1], 0.0998334f, 1e-7);
    EXPECT_NEAR(f[2], 0.1986693f, 1e-7);
    EXPECT_NEAR(f[255], 0.3590584f, 1e-7);
    EXPECT_NEAR(get_voice_embedding("deep")[0], -0.5440211f, 1e-7);
    EXPECT_NEAR(get_voice_embedding("robot")[0], 0.9129453f, 1e-7);

    kaltrane_cleanup();
    // 2.0 lies outside the range of a sine, so any element the next init failed to write would
    // stand out.
    for (int k = 0; k < 3; ++k) std::fill_n(g_voices[k].embedding, EMBEDDING_DIM, 2.0f);  // stands for stale values
    ASSERT_EQ(kaltrane_init(tmp.path().c_str(), nullptr), 0) << error_text();
    EXPECT_EQ(values("female"), female);
    EXPECT_EQ(values("deep"), deep);
    EXPECT_EQ(values("robot"), robot);
}

TEST_F(Voices, LookupRules) {
    init_with({{"female", voice_bytes(ramp(100))}, {"deep", voice_bytes(ramp(200))}});
    const float *first = g_voices[0].embedding;
    // A name must match in full, though case is ignored: "DeEp" is found, "fem" and "female " are
    // not. Null, empty and unmatched names give the first voice, never null. "robot" falls back
    // too, having no file here, and "custom" does so until a clone is loaded.
    struct { const char *name; const float *want; } cases[] = {
        {nullptr, first}, {"", first}, {"female", first}, {"DeEp", g_voices[1].embedding},
        {"female ", first}, {"fem", first}, {"robot", first}, {"custom", first}, {"CUSTOM", first},
    };
    for (const auto &c : cases) EXPECT_EQ(get_voice_embedding(c.name), c.want) << (c.name ? c.name : "(null)");

    g_custom_loaded = 1;  // what a successful clone leaves behind
    EXPECT_EQ(get_voice_embedding("custom"), g_custom_emb);
    EXPECT_EQ(get_voice_embedding("Custom"), g_custom_emb);
    // Cleanup drops the custom voice, so after the next init "custom" means the first voice again.
    kaltrane_cleanup();
    EXPECT_EQ(g_custom_loaded, 0);
    ASSERT_EQ(kaltrane_init(tmp.path().c_str(), nullptr), 0);
    EXPECT_EQ(get_voice_embedding("custom"), g_voices[0].embedding);
}
