// `kaltrane stream`: a WAV file fed through the library's live stream, as a capture loop would
// feed it, and what comes out written to a WAV file with the stream's report.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "json.h"
#include "kaltrane.h"
#include "stream_feed.h"
#include "wav_io.h"

namespace kt_tool {

// The options and flags bind to members of o by reference and are filled in when the command line
// is parsed, so o must stay alive and in place until then. An option left out keeps the default
// that stream_options gives it.
CLI::App *add_stream_command(CLI::App &app, stream_options &o) {
    CLI::App *stream = app.add_subcommand(
        "stream", "Feed a recording through a live stream (writes mono 16-bit WAV, 16000 Hz unless --out-rate)");
    stream->add_option("IN.wav", o.in, "Speech to stream (WAV, FLAC, Ogg Vorbis/Opus, MP3; any rate, resampled to 16000 Hz mono)")->required();
    stream->add_option("OUT.wav", o.out, "File to write")->required();
    stream->add_option("--voice", o.voice,
                       "Target voice (default: female, or custom with --clone; none with --mode dsp: no effect)")->type_name("NAME");
    add_chunk_options(stream, o.mode, o.latency_ms);
    stream->add_flag("--realtime", o.realtime, "Feed at the pace of a live source instead of as fast as possible");
    stream->add_option("--clone", o.clone, "First learn the custom voice from this clip, then stream with it")
        ->type_name("REF.wav");
    add_sampling_options(stream, o.sampling);
    stream->add_flag("--chunked", o.chunked,
                     "The plain chunked stream: every chunk converted on its own (joins can click, neural output "
                     "runs short, a last partial chunk is padded)");
    stream->add_flag("--int8", o.int8, "Run the int8 converter (openvoice_converter.int8.onnx, from make_bench_network.py export --int8): faster where the CPU has fast int8 arithmetic");
    // The callback records that the option was given at all. An explicit --pitch 0 and no option
    // both leave pitch_semitones at 0.0, and only has_pitch tells them apart.
    stream->add_option("--pitch,--pitch-semitones", o.pitch_semitones,
                       "Shift the pitch (neural: before the conversion, which keeps the speaker's pitch; dsp: in place "
                       "of the effect's own shift)")
        ->check(finite_number)
        ->check(pitch_range)
        ->type_name("N")
        ->each([&o](const std::string &) { o.has_pitch = true; });
    // The range check runs only on a value that is given, so the default 0 never meets it;
    // run_stream reads 0 as the stream's own rate.
    stream->add_option("--out-rate", o.out_rate,
                       "Sample rate of the output file in Hz, " + out_rate_range_text() +
                           " (default: the stream's 16000; resampled after the stream)")
        ->check(out_rate_range)
        ->type_name("HZ");
    add_stage_flags(stream, o.stages);
    stream->add_flag("--in-place", o.in_place, "Let IN.wav OUT.wav name one file: replace the recording with the stream's output");
    return stream;
}

// Runs in stages that each end the command on failure: refuse bad paths, read and resample the
// input, load the library, check the voice, learn the clip, stream, compare the stream's
// statistics with the request, write the file. Only then is the stream reported. The path checks
// come first, so a mistyped path costs no model load.
int run_stream(const global_options &options, const stream_options &s) {
    std::error_code ec;
    // With an error code passed in, a path that does not exist counts as no folder instead of
    // throwing. For the input rec/a.wav and the output takes, an existing folder, the message
    // suggests takes/a.wav.
    if (std::filesystem::is_directory(s.out, ec))
        return usage(s.out + " is a folder: name the file to write in it (" +
                     (std::filesystem::path(s.out) / std::filesystem::path(s.in).filename()).string() + ")");
    if (const std::string refused = non_wav_output(s.out); !refused.empty()) return usage(refused);
    if (const std::string refused = same_file_output(s.in, s.out, s.in_place); !refused.empty()) return usage(refused);
    wav_audio audio;
    std::string error;
    if (!read_wav(s.in, audio, error)) return fail(error + not_wav_hint(error));
    std::vector<int16_t> input =
        to_int16(resample(audio.samples, audio.sample_rate, STREAM_RATE));
    if (input.empty()) return fail(s.in + ": too short to stream (not one sample at 16000 Hz)");
    // Fail before the stream runs, not after a long real-time pass.
    const std::filesystem::path out_dir = std::filesystem::path(s.out).parent_path();
    // A bare file name has an empty parent path, which access would reject, so "." is tested for
    // it.
    if (access(out_dir.empty() ? "." : out_dir.c_str(), W_OK) != 0)
        return fail("cannot create " + s.out + ": " + strerror(errno));

    stream_request request;
    // Without --clone an empty voice is passed on empty. With both --clone and --voice the named
    // voice is streamed, though the clip is still learnt below.
    request.voice = s.voice.empty() && !s.clone.empty() ? "custom" : s.voice;
    request.dsp = s.mode == "dsp";
    request.latency_ms = s.latency_ms;
    request.sampling = s.sampling;
    request.realtime = s.realtime;
    request.progress = isatty(STDERR_FILENO) != 0;
    request.seamless = !s.chunked;
    request.has_pitch = s.has_pitch;
    request.pitch_semitones = s.pitch_semitones;
    request.stages = s.stages;

    library lib(options, stream_init_options(s.int8));
    if (!lib.ok()) return lib.fail_init();
    const std::string &v = request.voice;
    // The library's stream would take an unknown name quietly (converting into its first voice,
    // or passing DSP audio through): a typo is refused here instead.
    // "none" in DSP mode is the deliberate pass-through (levels, latency, the stream's own timing).
    const bool passthrough = request.dsp && strcasecmp(v.c_str(), "none") == 0;
    // An empty name skips the check and so does custom, in any letter case and even without
    // --clone. In neural mode none gets no exception: it must be a voice the library has, or it is
    // refused.
    if (!v.empty() && !passthrough && strcasecmp(v.c_str(), "custom") != 0 && !lib.has_voice(v))
        return fail("no voice named \"" + v + "\" (voices: " + join(reply_texts(lib.info(), "voices")) +
                    "; custom with --clone; none in DSP mode passes the audio through)");
    if (!s.clone.empty()) {
        // Learning comes after the voice check, so a mistyped --voice does not cost a pass over
        // the clip, and before the stream, which may use the custom voice.
        if (!clone_and_report(s.clone, options.json))
            return fail(about(s.clone, kaltrane_last_error(), kaltrane_last_error_code()));
        if (!options.json) printf("\n");
    }

    stream_result result;
    // Not recursion: these four arguments select another overload, which fills result or leaves
    // its reason in error.
    if (!run_stream(input, request, result, error)) return fail(error);
    const json_doc stats(result.stats_json);
    yyjson_val *st = stats.root();
    // The library ignores options it cannot read: what it reports must be what was asked for.
    yyjson_val *seamless = yyjson_obj_get(st, "seamless");
    // A missing chunk_ms reads as -1 and so counts as a mismatch, while a missing seamless is let
    // through. The length is compared as a fraction: 760 samples at 16 per millisecond are 47.5
    // ms. Dividing by 16 is exact in binary, so no rounding is added here.
    if ((yyjson_is_bool(seamless) && yyjson_get_bool(seamless) != request.seamless) ||
        reply_number(st, "chunk_ms", -1.0) != result.chunk_samples / (STREAM_RATE / 1000.0))
        return fail("the stream did not run with the options asked for: " + result.stats_json);
    const int out_rate = s.out_rate ? s.out_rate : STREAM_RATE;
    if (out_rate != STREAM_RATE) {
        // The resampler works on floats, so the 16-bit samples are scaled to the range from -1 up
        // to just under 1: -32768 becomes -1.0 and 16384 becomes 0.5. From here on result.output
        // is at out_rate, while the stream's statistics still count at STREAM_RATE.
        std::vector<float> floats(result.output.begin(), result.output.end());
        for (float &x : floats) x /= 32768.0f;
        result.output = to_int16(resample(floats, STREAM_RATE, out_rate));
    }
    // The recording was read completely before the stream ran, so with --in-place its file can be
    // replaced here.
    if (!write_wav16(s.out, result.output, out_rate, error)) return fail(error);
    if (!request.dsp && !request.seamless && result.chunk_samples < MIN_NEURAL_CHUNK)
        warn("neural chunks under 47 ms are too short for the networks and pass through unchanged");
    // The stream counts its faulty chunks by cause; the latest one's message says why.
    const auto count = [&st](const char *key) { return static_cast<long long>(reply_number(st, key)); };
    const long long passed = count("passed_through_chunks"), empty = count("empty_chunks"),
                    capped = count("capped_chunks"), lost = count("lost_output_frames");
    // Lost output samples alone do not raise this warning; they appear in the faults row. The
    // check stands before the JSON branch, so it applies to both kinds of report.
    if (passed + empty + capped > 0)
        warn("chunks passed through unconverted: " + std::to_string(passed) + ", gave no output: " +
             std::to_string(empty) + ", cut to twice their length: " + std::to_string(capped) + " (latest: " +
             reply_text(st, "last_chunk_error", "") + ")");
    const json_doc started(result.start_json);
    if (options.json) {
        // The statistics, then what ran: the stages and the delay each adds.
        json_object report;
        // The statistics become top-level members, with stages and latency appended after them. If
        // the start reply has no latency, add_value writes null and the key stays present.
        report.add_members(result.stats_json)
            .add_object("stages", stages_report(started.root()))
            .add_value("latency", yyjson_obj_get(started.root(), "latency"));
        printf("%s\n", report.text().c_str());
        return EXIT_SUCCESS;
    }

    const auto n_in = static_cast<double>(input.size());
    char buf[256];
    printf("streamed %s -> %s\n", s.in.c_str(), s.out.c_str());
    // Here the chunk length is a whole number of milliseconds with the fraction dropped: 760
    // samples print as 47 ms. The buffer is reused for the rows below, so each text must be handed
    // to row before the next one is formatted.
    snprintf(buf, sizeof buf, "%s, %s mode, %d ms chunks, %s%s", v.empty() ? "female (the default)" : v.c_str(),
             request.dsp ? "DSP" : "neural", result.chunk_samples / (STREAM_RATE / 1000),
             request.seamless ? "seamless" : "chunked", s.realtime ? ", fed at real pace" : "");
    row("voice", buf);
    // Coded formats without a fixed sample width (MP3, Vorbis, Opus) state no bits.
    const std::string width = audio.bits > 0 ? ", " + std::to_string(audio.bits) + "-bit" : "";
    snprintf(buf, sizeof buf, "%s (%d Hz %s%s%s)", seconds(n_in / STREAM_RATE).c_str(), audio.sample_rate,
             channels_text(audio.channels).c_str(), width.c_str(),
             audio.sample_rate == STREAM_RATE && audio.channels == 1 ? "" : ", fed as 16000 Hz mono");
    row("input", buf);
    const double fed_ms = reply_number(st, "processed_ms");
    // Only the chunked stream pads its input. For example, 17000 samples in chunks of 1600 need 11
    // chunks, so 17600 samples are fed.
    if (request.seamless)
        snprintf(buf, sizeof buf, "%s: the input, the last partial chunk converted at the stop",
                 seconds(fed_ms / 1000.0).c_str());
    else
        snprintf(buf, sizeof buf, "%s: the input and silence up to whole chunks (%zu chunks)",
                 seconds(fed_ms / 1000.0).c_str(), result.fed_samples / static_cast<size_t>(result.chunk_samples));
    row("fed", buf);
    // The sample count is the one after any resampling, so it must be divided by out_rate: 144000
    // samples at 48000 Hz are 3 seconds.
    snprintf(buf, sizeof buf, "%s (%zu samples, %d Hz mono)",
             seconds(static_cast<double>(result.output.size()) / out_rate).c_str(), result.output.size(), out_rate);
    row("output", buf);
    row("time", duration(reply_number(st, "total_time_ms")));
    // The library's "realtime" compares the average with a fixed figure; "keeps up" below is
    // measured against the chunk itself.
    snprintf(buf, sizeof buf, "%.2f ms per chunk on average", reply_number(st, "avg_latency_ms"));
    row("latency", buf);
    snprintf(buf, sizeof buf, "%.2f ms median, %.2f ms p95, %.2f ms max per chunk of %.0f ms; keeps up: %s",
             reply_number(st, "p50_ms"), reply_number(st, "p95_ms"),
             reply_number(st, "max_ms"), reply_number(st, "chunk_ms"),
             reply_bool(st, "keeps_up") ? "yes" : "no");
    row("chunks", buf);
    if (request.seamless) {
        // The delay is counted at the stream's 16 samples per millisecond, whatever --out-rate
        // says: 800 samples are 50.0 ms.
        snprintf(buf, sizeof buf, "%.0f samples (%.1f ms) at the start, then one sample out per sample in",
                 reply_number(st, "delay_frames"), reply_number(st, "delay_frames") / 16.0);
        row("delay", buf);
    }
    print_stage_rows(started.root(), st);
    snprintf(buf, sizeof buf, "%.0f samples", reply_number(st, "dropped_frames"));
    row("dropped", buf);
    snprintf(buf, sizeof buf, "%lld passed through, %lld empty, %lld cut to 2 x chunk; %lld output samples lost",
             passed, empty, capped, lost);
    row("faults", buf);
    // Faulty chunks, or a stream that did not keep up, still end in success; a script has to read
    // the report to notice them.
    return EXIT_SUCCESS;
}

}  // namespace kt_tool
