// The subcommands, each in a cmd_*.cpp of its own (live: live.h): its options, the function that
// adds it and its flags to the command line, and the one that runs it once the line is parsed.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "stream_stages_flags.h"
#include "tool_common.h"

namespace kt_tool {

// --- info: the voices, the engine, the versions --------------------------------------------------

struct info_options {
    bool int8 = false;  // load the int8 converter instead
};

CLI::App *add_info_command(CLI::App &app, info_options &options);
int run_info(const global_options &global, const info_options &options);

// --- convert: one file (IN.wav OUT.wav) or many (IN.wav... -o DIR) ------------------------------

struct convert_options {
    std::vector<std::string> files;  // IN.wav OUT.wav; or, with out_dir, the inputs
    std::string out_dir;
    std::string voice, clone;
    std::string threads = "auto";  // the runtime's threads in each process: 1-64 or auto
    int jobs = 0;                  // worker processes; 0: a quarter of the cores, at least 1
    bool force = false;
    bool in_place = false;  // IN.wav OUT.wav naming one file: replace it with its conversion
    int out_rate = 0;  // 0: the library's 22 050 Hz
    double pitch = 0.0;
    sampling_options sampling;
};

CLI::App *add_convert_command(CLI::App &app, convert_options &options);
int run_convert(const global_options &global, const convert_options &options);

// --- clone: the custom voice from a clip, reported on and perhaps saved --------------------------

struct clone_options {
    std::string ref;
    std::string save;  // a name to keep the voice under in the voice folder; empty: not kept
};

CLI::App *add_clone_command(CLI::App &app, clone_options &options);
int run_clone(const global_options &global, const clone_options &options);

// --- voices: every voice with where it comes from ------------------------------------------------

CLI::App *add_voices_command(CLI::App &app);
int run_voices(const global_options &global);

// --- stream: a WAV file fed through a live stream ------------------------------------------------

struct stream_options {
    std::string in, out, voice, mode = "neural", clone;
    int latency_ms = 0;
    bool realtime = false;
    sampling_options sampling;
    bool chunked = false;
    bool int8 = false;
    double pitch_semitones = 0.0;
    bool has_pitch = false;
    int out_rate = 0;  // 0: the stream's 16 kHz
    stage_flags stages;  // denoise and gate on unless turned off
    bool in_place = false;  // OUT.wav may be IN.wav itself
};

CLI::App *add_stream_command(CLI::App &app, stream_options &options);
int run_stream(const global_options &global, const stream_options &options);

}  // namespace kt_tool
