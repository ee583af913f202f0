// kaltrane: the library from the command line. Built on the public header alone, as any host
// program would be; every subcommand initialises the library from a models folder, does one
// job and prints the library's reply readably (or raw with --json).
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "convert_cmd.h"
#include "json_reply.h"
#include "kaltrane.h"
#include "live.h"
#include "stream_feed.h"
#include "tool_common.h"
#include "voices_cmd.h"
#include "wav_io.h"

namespace {

using kt_tool::default_models_dir;
using kt_tool::duration;
using kt_tool::EXIT_USAGE;
using kt_tool::fail;
using kt_tool::fail_library;
using kt_tool::global_options;
using kt_tool::join;
using kt_tool::json_value;
using kt_tool::library;
using kt_tool::parse_reply;
using kt_tool::print_clone_report;
using kt_tool::row;
using kt_tool::seconds;
using kt_tool::warn;

// --- info --------------------------------------------------------------------------------------

// models.json, which bench/network/make_bench_network.py writes beside the two ONNX files it
// exports: what exported them, and from which checkpoint (or seed).
void print_model_origin(const std::string &models) {
    FILE *f = fopen((models + "/models.json").c_str(), "rb");
    if (!f) return;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    const auto origin = kt_tool::parse_json(text);
    if (!origin || origin->type != json_value::kind::object) {
        row("exported", "models.json is not a JSON object");
        return;
    }
    char counts[128];
    snprintf(counts, sizeof counts, ", ONNX opset %.0f, %.0f parameters", kt_tool::reply_number(*origin, "opset"),
             kt_tool::reply_number(*origin, "parameters"));
    row("exported", "by " + kt_tool::reply_text(*origin, "exporter") + counts);
    const json_value *checkpoint = origin->get("checkpoint");
    if (checkpoint && checkpoint->type == json_value::kind::string) {
        row("checkpoint", checkpoint->text + " (sha256 " + kt_tool::reply_text(*origin, "checkpoint_sha256") + ")");
        row("config", kt_tool::reply_text(*origin, "config"));
        row("weights", kt_tool::reply_text(*origin, "weight_layout") + " in the checkpoint, resblock " +
                           kt_tool::reply_text(*origin, "resblock"));
    } else if (const json_value *seed = origin->get("seed"); seed && seed->type == json_value::kind::number) {
        char random[96];
        snprintf(random, sizeof random, "none: random weights from seed %.0f", seed->number);
        row("checkpoint", random);
    }
    // The int8 converter's figure as its export measured it.
    const json_value *int8 = origin->get("int8");
    if (int8 && int8->type == json_value::kind::object) {
        char figures[96];
        snprintf(figures, sizeof figures, ": %.1f dB SNR against fp32 on held-out speech (threshold %.0f dB), ",
                 kt_tool::reply_number(*int8, "snr_db"), kt_tool::reply_number(*int8, "threshold_db"));
        row("int8", kt_tool::reply_text(*int8, "file") + figures + "measured on " +
                        kt_tool::reply_text(*int8, "measured_on") +
                        (kt_tool::reply_bool(*int8, "forced") ? "; exported with --force" : ""));
    }
}

int run_info(const global_options &options, bool int8) {
    library lib(options, int8 ? R"({"precision":"int8"})" : "");
    if (!lib.ok()) return lib.fail_init();
    if (options.json) {
        printf("%s\n", lib.info_text().c_str());
        return EXIT_SUCCESS;
    }
    const json_value &info = lib.info();
    printf("kaltrane %s (interface %s)\n", KALTRANE_VERSION_STRING, kaltrane_version());
    row("models", lib.models());
    row("engine", kt_tool::reply_text(info, "engine") + " " + kt_tool::reply_text(info, "version"));
    row("voices", join(kt_tool::reply_texts(info, "voices")));
    row("custom", kt_tool::reply_bool(info, "custom_available")
                      ? "available: learnt from a clip (convert --clone, stream --clone)"
                      : "not available");
    // The library's flag says that live streaming is offered, not that this machine keeps up:
    // that is measured per stream ("keeps up" in the reports of stream and live).
    row("streaming", kt_tool::reply_bool(info, "realtime")
                         ? "available (stream, live; whether this machine keeps up shows in their reports)"
                         : "not available");
    row("converter", int8 ? "openvoice_converter.int8.onnx (int8; stream and live take --int8)"
                          : "openvoice_converter.onnx (fp32; --int8 shows the int8 one)");
    row("saved", options.voices + " (clone --save NAME keeps a voice there; kaltrane voices lists them)");
    print_model_origin(lib.models());
    return EXIT_SUCCESS;
}

// --- clone -------------------------------------------------------------------------------------

int run_clone(const global_options &options, const std::string &ref, const std::string &save) {
    // As many runtime threads as there are cores, up to the default 4.
    library lib(options, "{\"threads\":\"auto\"}");
    if (!lib.ok()) return lib.fail_init();
    if (!kt_tool::clone_and_report(ref, options.json)) return fail(kt_tool::about(ref, kaltrane_last_error()));
    if (!save.empty()) return kt_tool::save_voice(options, save) ? EXIT_SUCCESS : EXIT_FAILURE;
    if (!options.json)
        printf("(the custom voice lives as long as the process: use it with convert --clone or stream --clone, or keep it "
               "with --save NAME)\n");
    return EXIT_SUCCESS;
}

// --- stream ------------------------------------------------------------------------------------

struct stream_options {
    std::string in, out, voice, mode = "neural", clone;
    int latency_ms = 0;
    bool realtime = false;
    kt_tool::sampling_options sampling;
    bool chunked = false;
    bool int8 = false;
    double pitch_semitones = 0.0;
    bool has_pitch = false;
    int out_rate = 0;  // 0: the stream's 16 kHz
};

int run_stream(const global_options &options, const stream_options &s) {
    if (const std::string refused = kt_tool::non_wav_output(s.out); !refused.empty()) {
        fprintf(stderr, "kaltrane: %s\nRun with --help for more information.\n", refused.c_str());
        return EXIT_USAGE;
    }
    kt_tool::wav_audio audio;
    std::string error;
    if (!kt_tool::read_wav(s.in, audio, error)) return fail(error + kt_tool::not_wav_hint(error));
    std::vector<int16_t> input =
        kt_tool::to_int16(kt_tool::resample(audio.samples, audio.sample_rate, kt_tool::STREAM_RATE));
    if (input.empty()) return fail(s.in + ": too short to stream (not one sample at 16000 Hz)");
    // Fail before the stream runs, not after a long real-time pass.
    const std::filesystem::path out_dir = std::filesystem::path(s.out).parent_path();
    if (access(out_dir.empty() ? "." : out_dir.c_str(), W_OK) != 0)
        return fail("cannot create " + s.out + ": " + strerror(errno));

    kt_tool::stream_request request;
    request.voice = s.voice.empty() && !s.clone.empty() ? "custom" : s.voice;
    request.dsp = s.mode == "dsp";
    request.latency_ms = s.latency_ms;
    request.sampling = s.sampling;
    request.realtime = s.realtime;
    request.progress = isatty(STDERR_FILENO) != 0;
    request.seamless = !s.chunked;
    request.has_pitch = s.has_pitch;
    request.pitch_semitones = s.pitch_semitones;

    library lib(options, kt_tool::stream_init_options(s.int8));
    if (!lib.ok()) return lib.fail_init();
    const std::string &v = request.voice;
    // The library's stream would take an unknown name quietly (converting into its first voice,
    // or passing DSP audio through): a typo is refused here instead.
    // "none" in DSP mode is the deliberate pass-through (levels, latency, the stream's own timing).
    const bool passthrough = request.dsp && strcasecmp(v.c_str(), "none") == 0;
    if (!v.empty() && !passthrough && strcasecmp(v.c_str(), "custom") != 0 && !lib.has_voice(v))
        return fail("no voice named \"" + v + "\" (voices: " + join(kt_tool::reply_texts(lib.info(), "voices")) +
                    "; custom with --clone; none in DSP mode passes the audio through)");
    if (!s.clone.empty()) {
        if (!kt_tool::clone_and_report(s.clone, options.json))
            return fail(kt_tool::about(s.clone, kaltrane_last_error()));
        if (!options.json) printf("\n");
    }

    kt_tool::stream_result result;
    if (!kt_tool::run_stream(input, request, result, error)) return fail(error);
    const json_value st = parse_reply(result.stats_json.c_str());
    // The library ignores options it cannot read: what it reports must be what was asked for.
    const json_value *seamless = st.get("seamless");
    if ((seamless && seamless->type == json_value::kind::boolean && seamless->boolean != request.seamless) ||
        kt_tool::reply_number(st, "chunk_ms", -1.0) != result.chunk_samples / (kt_tool::STREAM_RATE / 1000.0))
        return fail("the stream did not run with the options asked for: " + result.stats_json);
    const int out_rate = s.out_rate ? s.out_rate : kt_tool::STREAM_RATE;
    if (out_rate != kt_tool::STREAM_RATE) {
        std::vector<float> floats(result.output.begin(), result.output.end());
        for (float &x : floats) x /= 32768.0f;
        result.output = kt_tool::to_int16(kt_tool::resample(floats, kt_tool::STREAM_RATE, out_rate));
    }
    if (!kt_tool::write_wav16(s.out, result.output, out_rate, error)) return fail(error);
    if (!request.dsp && !request.seamless && result.chunk_samples < kt_tool::MIN_NEURAL_CHUNK)
        warn("neural chunks under 47 ms are too short for the networks and pass through unchanged");
    // The stream counts its faulty chunks by cause; the latest one's message says why.
    const auto count = [&st](const char *key) { return static_cast<long long>(kt_tool::reply_number(st, key)); };
    const long long passed = count("passed_through_chunks"), empty = count("empty_chunks"),
                    capped = count("capped_chunks"), lost = count("lost_output_frames");
    if (passed + empty + capped > 0)
        warn("chunks passed through unconverted: " + std::to_string(passed) + ", gave no output: " +
             std::to_string(empty) + ", cut to twice their length: " + std::to_string(capped) + " (latest: " +
             kt_tool::reply_text(st, "last_chunk_error", "") + ")");
    if (options.json) {
        printf("%s\n", result.stats_json.c_str());
        return EXIT_SUCCESS;
    }

    const auto n_in = static_cast<double>(input.size());
    char buf[256];
    printf("streamed %s -> %s\n", s.in.c_str(), s.out.c_str());
    snprintf(buf, sizeof buf, "%s, %s mode, %d ms chunks, %s%s", v.empty() ? "female (the default)" : v.c_str(),
             request.dsp ? "DSP" : "neural", result.chunk_samples / (kt_tool::STREAM_RATE / 1000),
             request.seamless ? "seamless" : "chunked", s.realtime ? ", fed at real pace" : "");
    row("voice", buf);
    // Coded formats without a fixed sample width (MP3, Vorbis, Opus) state no bits.
    const std::string width = audio.bits > 0 ? ", " + std::to_string(audio.bits) + "-bit" : "";
    snprintf(buf, sizeof buf, "%s (%d Hz %s%s%s)", seconds(n_in / kt_tool::STREAM_RATE).c_str(), audio.sample_rate,
             kt_tool::channels_text(audio.channels).c_str(), width.c_str(),
             audio.sample_rate == kt_tool::STREAM_RATE && audio.channels == 1 ? "" : ", fed as 16000 Hz mono");
    row("input", buf);
    const double fed_ms = kt_tool::reply_number(st, "processed_ms");
    if (request.seamless)
        snprintf(buf, sizeof buf, "%s: the input, the last partial chunk converted at the stop",
                 seconds(fed_ms / 1000.0).c_str());
    else
        snprintf(buf, sizeof buf, "%s: the input and silence up to whole chunks (%zu chunks)",
                 seconds(fed_ms / 1000.0).c_str(), result.fed_samples / static_cast<size_t>(result.chunk_samples));
    row("fed", buf);
    snprintf(buf, sizeof buf, "%s (%zu samples, %d Hz mono)",
             seconds(static_cast<double>(result.output.size()) / out_rate).c_str(), result.output.size(), out_rate);
    row("output", buf);
    row("time", duration(kt_tool::reply_number(st, "total_time_ms")));
    // The library's "realtime" compares the average with a fixed figure; "keeps up" below is
    // measured against the chunk itself.
    snprintf(buf, sizeof buf, "%.2f ms per chunk on average", kt_tool::reply_number(st, "avg_latency_ms"));
    row("latency", buf);
    snprintf(buf, sizeof buf, "%.2f ms median, %.2f ms p95, %.2f ms max per chunk of %.0f ms; keeps up: %s",
             kt_tool::reply_number(st, "p50_ms"), kt_tool::reply_number(st, "p95_ms"),
             kt_tool::reply_number(st, "max_ms"), kt_tool::reply_number(st, "chunk_ms"),
             kt_tool::reply_bool(st, "keeps_up") ? "yes" : "no");
    row("chunks", buf);
    if (request.seamless) {
        snprintf(buf, sizeof buf, "%.0f samples (%.1f ms) at the start, then one sample out per sample in",
                 kt_tool::reply_number(st, "delay_frames"), kt_tool::reply_number(st, "delay_frames") / 16.0);
        row("delay", buf);
    }
    snprintf(buf, sizeof buf, "%.0f samples", kt_tool::reply_number(st, "dropped_frames"));
    row("dropped", buf);
    snprintf(buf, sizeof buf, "%lld passed through, %lld empty, %lld cut to 2 x chunk; %lld output samples lost",
             passed, empty, capped, lost);
    row("faults", buf);
    return EXIT_SUCCESS;
}

// --- command line ------------------------------------------------------------------------------

int run(int argc, char **argv) {
    global_options global;
    global.models = default_models_dir();

    CLI::App app{"kaltrane: converts the voice in recorded speech, learns a voice from a clip, and runs a live stream."};
    app.name("kaltrane");
    app.set_version_flag("--version", std::string("kaltrane ") + KALTRANE_VERSION_STRING);
    app.require_subcommand(1);
    // Options of the main command may come after the subcommand too: kaltrane info --json.
    app.fallthrough();
    app.add_option("--models", global.models, "Models folder (default: $KALTRANE_MODELS, else the folder beside the tool: share/kaltrane/models "
                   "when installed, demo/models in a build tree)")
        ->type_name("DIR")
        ->capture_default_str();
    app.add_flag("--json", global.json, "Print the library's replies as JSON, one per line");
    global.voices = kt_tool::default_voices_dir();
    app.add_option("--voices", global.voices, "Folder of saved voices (clone --save), registered by every subcommand")
        ->type_name("DIR")
        ->capture_default_str();

    CLI::App *info = app.add_subcommand("info", "Show the voices, the engine and the versions");
    bool info_int8 = false;
    info->add_flag("--int8", info_int8, "Load the int8 converter (openvoice_converter.int8.onnx) instead");

    kt_tool::convert_options conv;
    CLI::App *convert = kt_tool::add_convert_command(app, conv);

    std::string ref;
    CLI::App *clone = app.add_subcommand("clone", "Learn the custom voice from a clip and report on it");
    clone->add_option("REF.wav", ref, "Reference clip of the wanted speaker (at least 47 ms; the first 30 s are used)")
        ->required();
    std::string save;
    clone->add_option("--save", save, "Keep the voice under this name in the voice folder (--voices), for --voice NAME")
        ->type_name("NAME");

    CLI::App *voices = app.add_subcommand("voices", "List the voices with where each comes from");

    stream_options st;
    CLI::App *stream = app.add_subcommand(
        "stream", "Feed a WAV file through a live stream (writes mono 16-bit, 16000 Hz unless --out-rate)");
    stream->add_option("IN.wav", st.in, "Speech to stream (any rate; resampled to 16000 Hz mono)")->required();
    stream->add_option("OUT.wav", st.out, "File to write")->required();
    stream->add_option("--voice", st.voice,
                       "Target voice (default: female, or custom with --clone; none with --mode dsp: no effect)")->type_name("NAME");
    kt_tool::add_chunk_options(stream, st.mode, st.latency_ms);
    stream->add_flag("--realtime", st.realtime, "Feed at the pace of a live source instead of as fast as possible");
    stream->add_option("--clone", st.clone, "First learn the custom voice from this clip, then stream with it")
        ->type_name("REF.wav");
    kt_tool::add_sampling_options(stream, st.sampling);
    stream->add_flag("--chunked", st.chunked,
                     "The plain chunked stream: every chunk converted on its own (joins can click, neural output "
                     "runs short, a last partial chunk is padded)");
    stream->add_flag("--int8", st.int8, "Run the int8 converter (openvoice_converter.int8.onnx, from make_bench_network.py export --int8): faster where the CPU has fast int8 arithmetic");
    stream->add_option("--pitch,--pitch-semitones", st.pitch_semitones,
                       "Shift the pitch (neural: before the conversion, which keeps the speaker's pitch; dsp: in place "
                       "of the effect's own shift)")
        ->check(kt_tool::finite_number)
        ->check(CLI::Range(-12.0, 12.0))
        ->type_name("N")
        ->each([&st](const std::string &) { st.has_pitch = true; });
    stream->add_option("--out-rate", st.out_rate,
                       "Sample rate of the output file in Hz, 8000-192000 (default: the stream's 16000; resampled "
                       "after the stream)")
        ->check(CLI::Range(8000, 192000))
        ->type_name("HZ");

    kt_tool::live_options live_opts;
    CLI::App *live = kt_tool::add_live_command(app, live_opts);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);  // prints help, the version, or the error and a hint
        return code == 0 ? EXIT_SUCCESS : EXIT_USAGE;
    }

    if (*info) return run_info(global, info_int8);
    if (*convert) return kt_tool::run_convert(global, conv);
    if (*clone) return run_clone(global, ref, save);
    if (*voices) return kt_tool::run_voices(global);
    if (*stream) return run_stream(global, st);
    if (*live) return kt_tool::run_live(global, live_opts);
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char **argv) {
    // Past `ulimit -f` a write fails with EFBIG, which the library reports ("File too large") and
    // cleans up after; the signal's default action would kill the tool half-way instead.
    signal(SIGXFSZ, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "kaltrane: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "kaltrane: unexpected failure\n");
    }
    // A stream may still run when something failed half-way.
    kaltrane_cleanup();
    return EXIT_FAILURE;
}
