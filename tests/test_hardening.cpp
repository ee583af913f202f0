// Hostile files and output safety: inputs that would block or never end, paths that do not fit,
// converters that answer too much, and outputs that must be complete or absent, with the user's
// file kept whatever goes wrong. (Sample rates are in test_faults.cpp, concurrent callers in
// test_stream_concurrent_callers.cpp.)
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kaltrane.h"
#include "sizes.h"
#include "testutil.h"

using namespace kt;

using namespace kt_test;

namespace {

std::vector<std::string> folder_entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A FIFO without a writer blocks a plain open for ever; the watchdog turns a regression into a
// failed test rather than a hang until the suite's timeout.
class watchdog {
public:
    watchdog() { alarm(60); }
    ~watchdog() { alarm(0); }
    watchdog(const watchdog &) = delete;
    watchdog &operator=(const watchdog &) = delete;
};

// Runs fn in a forked child and hands back the text it returned (the library's state in this
// process stays as it was; what the child did to files stays done).
std::string text_in_child(const std::function<std::string()> &fn) {
    const std::vector<int16_t> codes = in_child([&] {
        const std::string text = fn();
        return std::vector<int16_t>(text.begin(), text.end());
    });
    return std::string(codes.begin(), codes.end());
}

class Hardening : public ::testing::Test {
protected:
    void TearDown() override { kaltrane_cleanup(); }

    void init(const char *converter = "converter_const.onnx") {
        ASSERT_TRUE(init_with_models(models.path(), converter, "speaker_mean.onnx"));
    }

    std::string input(const std::string &name, size_t samples = 22050) {
        write_wav16(files.file(name), noise16(samples, 3000), 1, 22050);
        return files.file(name);
    }

    temp_dir models, files;
};

}  // namespace

// --- hostile files -------------------------------------------------------------------------------

TEST_F(Hardening, InputsThatAreNoRegularFilesAreRefusedAtOnce) {
    watchdog dog;
    init();
    const std::string fifo = files.file("pipe.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = files.file("zero.wav");
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    const std::string out = files.file("out.wav");
    for (const std::string &path : {fifo, zero, files.path()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(kaltrane_convert_file(path.c_str(), out.c_str(), "deep", nullptr), -1);
        EXPECT_EQ(error_text(), "WAV read failed: Not a regular file: " + path);
        EXPECT_EQ(kaltrane_load_voice(path.c_str(), nullptr), -1);
        EXPECT_EQ(error_text(), "Failed to read reference clip: Not a regular file: " + path);
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(Hardening, ModelFolderEntriesThatAreNoRegularFiles) {
    // A FIFO as a model is refused before the runtime would block opening it; as a voice file it
    // is skipped like a missing one.
    watchdog dog;
    struct row {
        const char *fifo;  // the entry of the models folder that is a FIFO
        const char *converter, *speaker;
        const char *error_file;  // the model named in the refusal; null: init succeeds
        std::vector<std::string> voices;
    } rows[] = {
        {"openvoice_converter.onnx", "", "speaker_mean.onnx", "openvoice_converter.onnx", {}},
        {"openvoice_speaker.onnx", "converter_const.onnx", "", "openvoice_speaker.onnx", {}},
        {"female.bin", "converter_const.onnx", "speaker_mean.onnx", nullptr, {"deep", "robot"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.fifo);
        temp_dir dir;
        make_models_dir(dir.path(), r.converter, r.speaker);
        ASSERT_EQ(mkfifo(dir.file(r.fifo).c_str(), 0600), 0);
        for (const char *voice : {"female", "deep", "robot"})
            if (strcmp(r.fifo, (std::string(voice) + ".bin").c_str()) != 0)
                write_file(dir.file(std::string(voice) + ".bin"), voice_bytes(std::vector<float>(EMBEDDING_DIM, 0.1f)));
        const char *reply = nullptr;
        const int rc = kaltrane_init(dir.path().c_str(), &reply);
        if (r.error_file) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(error_text(), "CreateSession: Not a regular file: " + dir.file(r.error_file));
        } else {
            ASSERT_EQ(rc, 0) << error_text();
            json j(reply);
            std::vector<std::string> voices;
            for (size_t i = 0; i < yyjson_arr_size(j.get("voices")); ++i)
                voices.push_back(yyjson_get_str(yyjson_arr_get(j.get("voices"), i)));
            EXPECT_EQ(voices, r.voices);
        }
        kaltrane_cleanup();
    }
}

TEST_F(Hardening, ModelsFolderLongerThanItsPathsIsRefused) {
    // The converter's path "<folder>/openvoice_converter.onnx" must fit 1023 bytes: the folder
    // may have 998. Longer ones were cut and then named some other file.
    // Built with append, not "/" + std::string: g++ 12 at -O3 warns falsely (-Wrestrict) on that.
    const std::string limit = std::string(1, '/').append(997, 'm');
    struct row {
        std::string dir;
        bool refused;
    } rows[] = {
        {limit, false},             // fits; fails later, at the runtime, as any missing folder
        {limit + "///", false},     // trailing separators do not count
        {limit + "m", true},
        {std::string(1, '/').append(1500, 'm'), true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dir.size());
        EXPECT_EQ(kaltrane_init(r.dir.c_str(), nullptr), -1);
        if (r.refused) EXPECT_EQ(error_text(), "models_dir is too long (at most 998 bytes)");
        else EXPECT_EQ(error_text().rfind("CreateSession: ", 0), 0u) << error_text();
    }
}

// Whatever length the converter answers is the result and is written whole, from the shortest
// input on; only an answer beyond both four samples per hop and the 2^20-sample floor is refused.
TEST_F(Hardening, ConverterOutputIsWrittenWholeUpToItsBound) {
    struct row {
        const char *converter;
        size_t in_samples;  // at 22 050 Hz: T = ((n - 256) >> 8) + 1 frames
        size_t written;     // 0: refused
    } rows[] = {
        {"converter_fixed.onnx", 1024, 8000},           // T = 4: 8000 > 4 x 256 x 4, kept whole
        {"converter_fixed.onnx", 22050, 8000},          // shorter than the input: kept as it is
        {"converter_longest.onnx", 22050, 1024u * 86u},
        {"converter_floor.onnx", 1024, size_t{1} << 20},
        {"converter_too_long.onnx", 1024, 0},
        {"converter_too_long.onnx", 22050, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.converter) + " on " + std::to_string(r.in_samples));
        temp_dir dir;
        ASSERT_TRUE(init_with_models(dir.path(), r.converter, "speaker_mean.onnx"));
        const std::string in = input("in" + std::to_string(r.in_samples) + ".wav", r.in_samples);
        const std::string out = files.file(std::string(r.converter) + ".wav");
        const int rc = kaltrane_convert_file(in.c_str(), out.c_str(), "deep", nullptr);
        if (r.written == 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(error_text(), "Converter output is too long");
            EXPECT_FALSE(std::filesystem::exists(out));
        } else {
            EXPECT_EQ(rc, 0) << error_text();
            EXPECT_EQ(read_wav16(out).size(), r.written);
        }
        kaltrane_cleanup();
    }
}

// --- output safety -------------------------------------------------------------------------------

TEST_F(Hardening, FailedWriteKeepsTheTargetAndLeavesNoPartialFile) {
    // A file size limit below the output (as a full disk would): the conversion fails, says why,
    // and the path holds what it held before: the input itself, another file, or nothing. The
    // runtime's threads do not survive a fork, so the child initialises the library itself.
    make_models_dir(models.path(), "converter_const.onnx", "speaker_mean.onnx");
    const std::string in = input("in.wav");
    const std::vector<uint8_t> in_bytes = read_file(in);
    write_file(files.file("other.wav"), {'o', 't', 'h', 'e', 'r'});
    struct row {
        const char *what;
        std::string out;
        std::vector<uint8_t> before;  // empty: no file there
    } rows[] = {
        {"the input itself", in, in_bytes},
        {"another file", files.file("other.wav"), {'o', 't', 'h', 'e', 'r'}},
        {"a fresh path", files.file("fresh.wav"), {}},
    };
    const std::vector<std::string> entries = folder_entries(files.path());
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string error = text_in_child([&] {
            signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails with EFBIG
            const rlimit limit{8192, 8192};
            setrlimit(RLIMIT_FSIZE, &limit);
            if (kaltrane_init(models.path().c_str(), nullptr) != 0) return "init: " + error_text();
            if (kaltrane_convert_file(in.c_str(), r.out.c_str(), "deep", nullptr) == 0) return std::string("ok");
            return std::string(kaltrane_last_error());
        });
        EXPECT_EQ(error, "WAV write failed: Failed to write output WAV file: " + r.out + ": File too large");
        if (r.before.empty()) EXPECT_FALSE(std::filesystem::exists(r.out));
        else EXPECT_EQ(read_file(r.out), r.before);
        EXPECT_EQ(folder_entries(files.path()), entries) << "no temporary file is left";
    }
    // Without the limit the same conversion over its own input succeeds, and leaves one file.
    ASSERT_EQ(kaltrane_init(models.path().c_str(), nullptr), 0) << error_text();
    ASSERT_EQ(kaltrane_convert_file(in.c_str(), in.c_str(), "deep", nullptr), 0) << error_text();
    EXPECT_EQ(read_wav16(in).size(), 86u * 256u);
    EXPECT_EQ(folder_entries(files.path()), entries);
}

TEST_F(Hardening, OutputPermissionsAndLinksAreThoseOfAPlainOpen) {
    // What fopen(path, "wb") would have given: a new file 0666 less the umask, a replaced file
    // its own mode, a link followed (its file replaced, the link kept), a device written in place.
    init();
    const std::string in = input("in.wav");
    const mode_t old_umask = umask(027);
    const std::string fresh = files.file("fresh.wav");
    ASSERT_EQ(kaltrane_convert_file(in.c_str(), fresh.c_str(), "deep", nullptr), 0) << error_text();
    umask(old_umask);
    const std::string kept = files.file("kept.wav");
    write_file(kept, {'x'});
    ASSERT_EQ(chmod(kept.c_str(), 0604), 0);
    ASSERT_EQ(kaltrane_convert_file(in.c_str(), kept.c_str(), "deep", nullptr), 0) << error_text();
    const std::string target = files.file("target.wav"), link = files.file("link.wav");
    write_file(target, {'x'});
    ASSERT_EQ(symlink("target.wav", link.c_str()), 0);
    ASSERT_EQ(kaltrane_convert_file(in.c_str(), link.c_str(), "deep", nullptr), 0) << error_text();
    ASSERT_EQ(kaltrane_convert_file(in.c_str(), "/dev/null", "deep", nullptr), 0) << error_text();

    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(read_wav16(kept).size(), 86u * 256u);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_wav16(target).size(), 86u * 256u);
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(folder_entries(files.path()),
              (std::vector<std::string>{"fresh.wav", "in.wav", "kept.wav", "link.wav", "target.wav"}));
}

TEST_F(Hardening, EveryReplyParsesWithVeryLongPathsAndNames) {
    // Two 2 030-byte paths and a long voice name made a reply longer than 4095 bytes, which was
    // cut into text that does not parse; the tool then printed "converted ? -> ?".
    init();
    std::string deep = files.path();
    while (deep.size() < 1900) {
        deep += "/" + std::string(120, 'd');
        std::filesystem::create_directory(deep);
    }
    const std::string in = deep + "/" + std::string(2030 - deep.size() - 1, 'i');
    const std::string out = deep + "/" + std::string(2030 - deep.size() - 1, 'o');
    ASSERT_EQ(in.size(), 2030u);
    write_wav16(in, noise16(22050, 3000), 1, 22050);
    const std::string voice(5000, 'v');
    for (const char *v : {"deep", voice.c_str()}) {
        SCOPED_TRACE(strlen(v));
        const char *reply = nullptr;
        ASSERT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), v, &reply), 0) << error_text();
        EXPECT_LE(strlen(reply), 4095u);
        json j(reply);
        ASSERT_TRUE(j.ok()) << reply;
        EXPECT_STREQ(yyjson_get_str(j.get("status")), "ok");
        EXPECT_EQ(yyjson_get_real(j.get("duration_s")), 86 * 256 / 22050.0);
        for (const char *key : {"in_path", "out_path"}) {
            const std::string got = yyjson_get_str(j.get(key));
            EXPECT_EQ(got.substr(0, 20), files.path().substr(0, 20)) << key;
            EXPECT_NE(got.find("..."), std::string::npos) << key;
            const std::string &full = std::string(key) == "in_path" ? in : out;
            EXPECT_EQ(got.substr(got.size() - 20), full.substr(full.size() - 20)) << key;
        }
    }
}
