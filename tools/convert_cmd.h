// The convert subcommand: one file (IN.wav OUT.wav) or many (IN.wav... -o DIR), converted in
// this process or by several worker processes, each with a library of its own.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tool_common.h"

namespace kt_tool {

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

}  // namespace kt_tool
