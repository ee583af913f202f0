// Peak memory of file conversions by input format, two libraries side by side in one run:
//
//   kt_file_memory MODELS DIR LIBRARY_A [LIBRARY_B]
//
// writes into DIR about 10 MB of each accepted format (8-bit PCM at 1 kHz, 16-bit PCM at
// 22 050 Hz, 32-bit float, and FLAC, MP3 and Ogg Vorbis through libsndfile), then converts each
// with kaltrane_convert_file_ex and {"wav":"any"} into the voice "female", once per library, each
// conversion in a child process of its own that loads the library with dlopen: the peak resident
// memory (the child's high-water mark, models and runtime included), the wall time, and whether
// the two libraries wrote the same output file to the byte. A library built from another commit
// (the one before a change) is the usual LIBRARY_A.
#include <dlfcn.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "kt_file_memory: %s\n", what.c_str());
    exit(1);
}

// Speech-like enough for the converter: a pitch glide through harmonics under a slow envelope,
// and some noise, the same for every format.
float sample_at(int64_t i, int rate, uint32_t &seed) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = 120.0 + 40.0 * std::sin(2.0 * M_PI * 0.3 * t);
    double v = 0.0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * M_PI * f0 * h * t) / h;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.05;
    return static_cast<float>(0.25 * (0.6 + 0.4 * std::sin(2.0 * M_PI * 2.0 * t)) * v + noise);
}

// Writes frames of the signal at rate with channels through libsndfile in the given format.
void write_sound(const std::string &path, int format, int rate, int channels, int64_t frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) die("cannot write " + path + ": " + sf_strerror(nullptr));
    uint32_t seed = 1;
    std::vector<float> block(static_cast<size_t>(4096 * channels));
    for (int64_t done = 0; done < frames;) {
        const int64_t n = std::min<int64_t>(4096, frames - done);
        for (int64_t i = 0; i < n; ++i) {
            const float v = sample_at(done + i, rate, seed);
            for (int c = 0; c < channels; ++c) block[static_cast<size_t>(i * channels + c)] = v;
        }
        if (sf_writef_float(f, block.data(), n) != n) die("short write to " + path);
        done += n;
    }
    sf_close(f);
}

struct input {
    const char *name;
    const char *file;
    int format;
    int rate, channels;
    double seconds;  // about 10 MB
};

const input INPUTS[] = {
    {"8-bit PCM, 1 kHz", "pcm8_1k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1000, 1, 10000.0},
    {"16-bit PCM, 22 050 Hz", "pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, 226.0},
    {"32-bit float, 22 050 Hz", "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 22050, 1, 113.0},
    {"FLAC, 44.1 kHz stereo", "flac.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, 143.0},
    {"MP3, 44.1 kHz stereo", "mp3.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 785.0},
    {"Ogg Vorbis, 44.1 kHz stereo", "ogg.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, 830.0},
};

struct outcome {
    bool ok = false;
    double peak_mb = 0.0, seconds = 0.0;
    std::string message;
};

using init_fn = int (*)(const char *, const char **);
using convert_fn = int (*)(const char *, const char *, const char *, const char *, int (*)(double, void *), void *,
                           const char **);
using error_fn = const char *(*)();

// One conversion in a child that loads library; its peak RSS from the kernel's account of it.
outcome convert_in_child(const std::string &library, const std::string &models, const std::string &in,
                         const std::string &out) {
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) die("pipe");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        close(pipe_fd[0]);
        std::string message = "ok";
        void *lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            message = std::string("dlopen: ") + dlerror();
        } else {
            auto init = reinterpret_cast<init_fn>(dlsym(lib, "kaltrane_init"));
            auto convert = reinterpret_cast<convert_fn>(dlsym(lib, "kaltrane_convert_file_ex"));
            auto error = reinterpret_cast<error_fn>(dlsym(lib, "kaltrane_last_error"));
            const char *reply = nullptr;
            if (!init || !convert || !error) message = "the library lacks kaltrane_convert_file_ex";
            else if (init(models.c_str(), &reply) != 0) message = std::string("init: ") + error();
            else if (convert(in.c_str(), out.c_str(), "female", R"({"wav":"any"})", nullptr, nullptr, &reply) != 0)
                message = error();
        }
        if (write(pipe_fd[1], message.data(), message.size()) < 0) _exit(2);
        _exit(message == "ok" ? 0 : 1);
    }
    close(pipe_fd[1]);
    char text[512];
    const ssize_t n = read(pipe_fd[0], text, sizeof text - 1);
    close(pipe_fd[0]);
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) die("wait4");
    outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    o.message = n > 0 ? std::string(text, static_cast<size_t>(n)) : "no answer";
    o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return o;
}

bool same_file(const std::string &a, const std::string &b) {
    FILE *fa = fopen(a.c_str(), "rb");
    FILE *fb = fopen(b.c_str(), "rb");
    bool same = fa && fb;
    while (same) {
        char ba[65536], bb[65536];
        const size_t na = fread(ba, 1, sizeof ba, fa), nb = fread(bb, 1, sizeof bb, fb);
        same = na == nb && memcmp(ba, bb, na) == 0;
        if (na == 0) break;
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return same;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: kt_file_memory MODELS DIR LIBRARY_A [LIBRARY_B]\n");
        return 2;
    }
    const std::string models = argv[1], dir = argv[2];
    std::vector<std::string> libraries(argv + 3, argv + argc);
    printf("| input | file size |");
    for (size_t k = 0; k < libraries.size(); ++k) printf(" peak RSS %c | time %c |", 'A' + static_cast<int>(k), 'A' + static_cast<int>(k));
    printf("%s\n", libraries.size() == 2 ? " B / A peak | same output |" : "");
    printf("|---|---|");
    for (size_t k = 0; k < libraries.size(); ++k) printf("---|---|");
    printf("%s\n", libraries.size() == 2 ? "---|---|" : "");
    for (const input &in : INPUTS) {
        const std::string path = dir + "/" + in.file;
        if (access(path.c_str(), R_OK) != 0)
            write_sound(path, in.format, in.rate, in.channels, static_cast<int64_t>(in.seconds * in.rate));
        long bytes = 0;
        if (FILE *f = fopen(path.c_str(), "rb")) {
            if (fseek(f, 0, SEEK_END) == 0) bytes = ftell(f);
            fclose(f);
        }
        printf("| %s | %.1f MB |", in.name, static_cast<double>(bytes) / 1e6);
        std::vector<outcome> results;
        for (size_t k = 0; k < libraries.size(); ++k) {
            const std::string out = dir + "/out_" + std::to_string(k) + "_" + in.file + ".wav";
            results.push_back(convert_in_child(libraries[k], models, path, out));
            const outcome &o = results.back();
            if (o.ok) printf(" %.0f MB | %.1f s |", o.peak_mb, o.seconds);
            else printf(" failed: %s | |", o.message.c_str());
        }
        if (libraries.size() == 2) {
            const bool both = results[0].ok && results[1].ok;
            const std::string a = dir + "/out_0_" + in.file + ".wav", b = dir + "/out_1_" + in.file + ".wav";
            if (both) printf(" %.2f | %s |", results[1].peak_mb / results[0].peak_mb, same_file(a, b) ? "yes" : "NO");
            else printf(" | |");
        }
        printf("\n");
        fflush(stdout);
    }
    return 0;
}
