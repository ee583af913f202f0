// Saved voices: the custom voice written as a voice file, a folder of them registered after the
// built-in voices, and the listing with origins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kaltrane.h"
#include "sizes.h"
#include "testutil.h"
#include "voices.h"

using namespace kt;

using namespace kt_test;

namespace {

// Copies the items into strings that outlive the document, with "?" for an item that is not a
// string. yyjson gives size 0 for a null pointer or a value that is not an array, so a missing
// member yields an empty list.
std::vector<std::string> texts(yyjson_val *arr) {
    std::vector<std::string> out;
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(arr, i, n, v) out.emplace_back(yyjson_get_str(v) ? yyjson_get_str(v) : "?");
    return out;
}

// One value in all positions, so that reading a single element tells which voice file was loaded.
std::vector<float> constant(float x) { return std::vector<float>(EMBEDDING_DIM, x); }

// Each test gets its own three folders, for models, saved voices and audio clips. TearDown runs
// before the members are destroyed, so the library is shut down while its folders still exist.
class VoiceFiles : public ::testing::Test {
protected:
    void SetUp() override { make_models_dir(models.path(), "converter_echo.onnx", "speaker_mean.onnx"); }
    void TearDown() override { kaltrane_cleanup(); }

    // kaltrane_init_ex with "voices_dir" set to the user folder; the reply parsed.
    void init_with_voices(std::string *reply) {
        // The path goes into the JSON unescaped, so the temporary folder's name must hold no quote
        // or backslash.
        const std::string options = "{\"voices_dir\":\"" + user.path() + "\"}";
        const char *text = nullptr;
        // ASSERT_EQ leaves a function by a plain return, so the helper must be void and hands the
        // reply out through a pointer. A failure ends this helper, not the test that called it.
        ASSERT_EQ(kaltrane_init_ex(models.path().c_str(), options.c_str(), &text), 0) << error_text();
        *reply = text;
    }
    // Returns a value, so it can only use EXPECT. If the call leaves text null, "{}" is parsed
    // instead and both lists come back empty.
    std::pair<std::vector<std::string>, std::vector<std::string>> listing() {
        const char *text = nullptr;
        EXPECT_EQ(kaltrane_voices(&text), 0) << error_text();
        json j(text ? text : "{}");
        return {texts(j.get("voices")), texts(j.get("origins"))};
    }
    // Until a clip is learned, kaltrane_save_voice answers "No custom voice to save". The table of
    // bad names calls this first, so that its refusals come from the names.
    void learn_custom() {
        write_wav16(clips.file("ref.wav"), noise16(8000, 3000), 1, 22050);
        ASSERT_EQ(kaltrane_load_voice(clips.file("ref.wav").c_str(), nullptr), 0) << error_text();
    }

    temp_dir models, user, clips;
};

}  // namespace

// What registration makes of a folder: the voices in byte order after the built-ins, every file
// it cannot take skipped with its reason.
TEST_F(VoiceFiles, FolderRegistrationTable) {
    // With deep.bin among the models the built-in list is "deep" alone, with origin "models".
    // Without it the library lists the three synthetic voices female, deep and robot, as the tests
    // below show.
    write_file(models.file("deep.bin"), voice_bytes(constant(2.0f)));
    struct file_case {
        const char *file;
        std::vector<uint8_t> bytes;
        const char *skipped;  // nullptr: registered
    };
    // The constants tell the files apart: "bob" has to give 6.0 from BOB.bin, not 6.5 from
    // bob.bin. Upper case sorts before lower case in byte order, hence Alice, BOB, zed. A voice is
    // 256 floats of 4 bytes, so 1023 bytes is one too few. Deep.bin and custom.bin show that
    // reserved names are matched without case, and that "custom" is reserved even when no voice
    // was learned.
    const std::vector<file_case> cases = {
        {"zed.bin", voice_bytes(constant(7.0f)), nullptr},
        {"Alice.bin", voice_bytes(constant(5.0f), 9), nullptr},
        // Byte order: "BOB" comes before "bob", which then repeats it.
        {"bob.bin", voice_bytes(constant(6.5f)), "bob.bin: a voice of that name is registered already"},
        {"BOB.bin", voice_bytes(constant(6.0f)), nullptr},
        {"short.bin", std::vector<uint8_t>(1023, 0), "short.bin: shorter than 1024 bytes"},
        {"Deep.bin", voice_bytes(constant(1.0f)), "Deep.bin: not a voice name: it is the name of a voice of the library's own"},
        {"custom.bin", voice_bytes(constant(1.0f)), "custom.bin: not a voice name: it is the name of a voice of the library's own"},
        {".hidden.bin", voice_bytes(constant(1.0f)), ""},  // "": neither registered nor reported
        {"notes.txt", voice_bytes(constant(1.0f)), ""},
    };
    // 64 bytes before the extension, one over the limit of 63.
    const std::string long_name = std::string(64, 'l') + ".bin";
    for (const auto &c : cases) write_file(user.file(c.file), c.bytes);
    write_file(user.file(long_name), voice_bytes(constant(1.0f)));
    // The name ends in .bin like a voice file, so it is the file type that gets this entry
    // refused.
    ASSERT_EQ(mkdir(user.file("folder.bin").c_str(), 0700), 0);

    std::string reply;
    init_with_voices(&reply);
    json j(reply.c_str());
    EXPECT_EQ(texts(j.get("voices")), (std::vector<std::string>{"deep", "Alice", "BOB", "zed"}));
    std::vector<std::string> want_skipped;
    for (const auto &c : cases)
        if (c.skipped && c.skipped[0]) want_skipped.push_back(c.skipped);
    want_skipped.push_back("folder.bin: not a regular file");
    want_skipped.push_back(long_name + ": not a voice name: it is longer than 63 bytes");
    std::vector<std::string> got_skipped = texts(j.get("skipped_voices"));
    // Both lists are sorted because the order of the skip reports is not part of what this test
    // fixes.
    std::sort(got_skipped.begin(), got_skipped.end());
    std::sort(want_skipped.begin(), want_skipped.end());
    EXPECT_EQ(got_skipped, want_skipped);
    // Six in all: bob, short, Deep and custom from the table, then the folder and the long name.
    EXPECT_EQ(yyjson_get_int(j.get("skipped_count")), static_cast<int64_t>(want_skipped.size()));
    EXPECT_EQ(std::string(yyjson_get_str(j.get("voices_dir"))), user.path());

    // Asked for in lower case although the file is Alice.bin. Index 255 is the last of the 256
    // values, so the whole voice was read.
    EXPECT_EQ(get_voice_embedding("alice")[255], 5.0f);
    EXPECT_EQ(get_voice_embedding("bob")[0], 6.0f);
    EXPECT_EQ(get_voice_embedding("zed")[0], 7.0f);
    const auto [names, origins] = listing();
    EXPECT_EQ(names, (std::vector<std::string>{"deep", "Alice", "BOB", "zed"}));
    EXPECT_EQ(origins, (std::vector<std::string>{"models", "user", "user", "user"}));
}

// The table holds 16 voices: after three synthetic ones, 13 files fit and the rest are refused
// by name, in order.
TEST_F(VoiceFiles, FullTableRefusesTheRest) {
    for (int i = 0; i < 15; ++i) {
        char name[16];
        // Two digits keep byte order and number order the same; with a plain %d, v10 would come
        // before v2.
        snprintf(name, sizeof name, "v%02d.bin", i);
        write_file(user.file(name), voice_bytes(constant(static_cast<float>(i))));
    }
    std::string reply;
    init_with_voices(&reply);
    json j(reply.c_str());
    const auto voices = texts(j.get("voices"));
    ASSERT_EQ(voices.size(), 16u);
    // Indexes 0 to 2 are the synthetic voices, so the 13 files that fit, v00 to v12, take 3 to 15.
    EXPECT_EQ(voices[3], "v00");
    EXPECT_EQ(voices[15], "v12");
    EXPECT_EQ(texts(j.get("skipped_voices")), (std::vector<std::string>{"v13.bin: the voice table is full (16 voices)",
                                                                        "v14.bin: the voice table is full (16 voices)"}));
    const auto [names, origins] = listing();
    EXPECT_EQ(origins[0], "synthetic");
    EXPECT_EQ(origins[15], "user");
}

// A missing folder is no error; kaltrane_init and kaltrane_init_ex without the key reply as
// before, without the saved voices' members.
TEST_F(VoiceFiles, MissingFolderAndPlainInit) {
    write_file(user.file("kept.bin"), voice_bytes(constant(3.0f)));
    const char *text = nullptr;
    // The missing folder lies inside one that does hold a voice, so "kept" would turn up in the
    // list if the parent were read instead.
    const std::string missing = "{\"voices_dir\":\"" + user.path() + "/nowhere\"}";
    ASSERT_EQ(kaltrane_init_ex(models.path().c_str(), missing.c_str(), &text), 0) << error_text();
    json j(text);
    EXPECT_EQ(texts(j.get("voices")), (std::vector<std::string>{"female", "deep", "robot"}));
    EXPECT_EQ(texts(j.get("skipped_voices")), std::vector<std::string>{});
    // The call before named a folder; these two show that it is not carried over into an
    // initialisation without the key.
    for (const char *options : {"", "{\"threads\":1}"}) {
        ASSERT_EQ(kaltrane_init_ex(models.path().c_str(), options, &text), 0) << error_text();
        EXPECT_EQ(json(text).get("voices_dir"), nullptr) << text;
    }
    ASSERT_EQ(kaltrane_init(models.path().c_str(), &text), 0);
    EXPECT_STREQ(text, R"({"voices":["female","deep","robot"],"custom_available":true,"realtime":true,)"
                       R"("engine":"openvoice_v2","version":"1.0.0"})");
    for (const char *bad : {R"({"voices_dir":""})", R"({"voices_dir":3})"}) {
        EXPECT_EQ(kaltrane_init_ex(models.path().c_str(), bad, nullptr), -1) << bad;
        EXPECT_STREQ(kaltrane_last_error(), "Invalid options: \"voices_dir\" must be a folder path of 1 to 1000 bytes");
    }
}

TEST_F(VoiceFiles, SaveRefusesUnsafeNames) {
    std::string reply;
    init_with_voices(&reply);
    learn_custom();
    const std::string long_name(64, 'n');
    const struct {
        const char *name;
        const char *problem;
    } cases[] = {
        {nullptr, "it is empty"},
        {"", "it is empty"},
        {long_name.c_str(), "it is longer than 63 bytes"},
        {"a/b", "it contains a path separator"},
        {"a\\b", "it contains a path separator"},
        {"..", "it starts with '.'"},
        {".hidden", "it starts with '.'"},
        {"tab\there", "it contains a control character"},
        {"Female", "it is the name of a voice of the library's own"},
        {"ROBOT", "it is the name of a voice of the library's own"},
        {"custom", "it is the name of a voice of the library's own"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kaltrane_save_voice(user.path().c_str(), c.name, nullptr), -1) << (c.name ? c.name : "NULL");
        // A null name and an empty one give the same message, with nothing between the quotes.
        EXPECT_EQ(error_text(), std::string("Invalid voice name \"") + (c.name ? c.name : "") + "\": " + c.problem);
    }
    // Names are compared without case: a second spelling of a saved voice would shadow it.
    write_file(user.file("Bob.bin"), voice_bytes(constant(1.0f)));
    // Bob.bin was put there directly, not saved through the library, so the clash is found by
    // looking at the folder.
    EXPECT_EQ(kaltrane_save_voice(user.path().c_str(), "bob", nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "Invalid voice name \"bob\": the saved voice \"Bob\" differs only in letter case");
    EXPECT_EQ(kaltrane_save_voice(user.path().c_str(), "Bob", nullptr), 0) << error_text();  // replaced
    EXPECT_EQ(kaltrane_save_voice("", "fine", nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "voices_dir is NULL or empty");
    EXPECT_EQ(kaltrane_save_voice((user.path() + "/nowhere").c_str(), "fine", nullptr), -1);
    // Only the start of the message is compared, since the system's reason follows; rfind with
    // position 0 tests for a prefix.
    EXPECT_EQ(error_text().rfind("Cannot write voice file " + user.path() + "/nowhere/fine.bin: ", 0), 0u) << error_text();
    // The 63-byte name is the longest taken.
    EXPECT_EQ(kaltrane_save_voice(user.path().c_str(), long_name.substr(1).c_str(), nullptr), 0) << error_text();
}

// Saved, then registered by the next initialisation: the same 256 values as the clone, in every
// path that takes a voice by name.
TEST_F(VoiceFiles, SavedCustomVoiceRoundTrip) {
    std::string reply;
    init_with_voices(&reply);
    EXPECT_EQ(kaltrane_save_voice(user.path().c_str(), "me", nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "No custom voice to save: learn one with kaltrane_load_voice first");
    learn_custom();
    // Copied out now, so that the comparisons after the second initialisation do not rest on the
    // library's own buffer.
    const std::vector<float> cloned(g_custom_emb, g_custom_emb + EMBEDDING_DIM);
    const char *text = nullptr;
    ASSERT_EQ(kaltrane_save_voice(user.path().c_str(), "me", &text), 0) << error_text();
    EXPECT_EQ(std::string(text), "{\"status\":\"ok\",\"voice\":\"me\",\"path\":\"" + user.file("me.bin") + "\"}");
    EXPECT_EQ(read_file(user.file("me.bin")), voice_bytes(cloned));
    // Saving does not register: "me" is missing from the origins until the next initialisation
    // reads the folder.
    EXPECT_EQ(listing().second, (std::vector<std::string>{"synthetic", "synthetic", "synthetic", "custom"}));

    init_with_voices(&reply);
    EXPECT_EQ(texts(json(reply.c_str()).get("voices")), (std::vector<std::string>{"female", "deep", "robot", "me"}));
    EXPECT_EQ(std::vector<float>(get_voice_embedding("me"), get_voice_embedding("me") + EMBEDDING_DIM), cloned);
    // The converter echoes its target: the file conversion got the saved voice.
    write_wav16(clips.file("in.wav"), noise16(4000, 3000), 1, 22050);
    // The file is me.bin and the voice is asked for as "ME", so this path matches names without
    // case too.
    ASSERT_EQ(kaltrane_convert_file(clips.file("in.wav").c_str(), clips.file("out.wav").c_str(), "ME", nullptr), 0)
        << error_text();
    EXPECT_EQ(echoed_target(clips.file("out.wav")), written(cloned.data(), cloned.size()));
}

TEST(VoiceFilesGate, RefusedBeforeInit) {
    // A null output pointer is passed as well, and the missing initialisation is what gets
    // reported. The test needs the library shut down, which the fixture's TearDown sees to after
    // each of its tests.
    EXPECT_EQ(kaltrane_voices(nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "kaltrane is not initialized");
    EXPECT_EQ(kaltrane_save_voice("/tmp", "me", nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "kaltrane is not initialized");
}
