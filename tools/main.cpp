// kaltrane: the library from the command line. Built on the public header alone, as any host
// program would be; every subcommand initialises the library from a models folder, does one
// job and prints the library's reply readably (or raw with --json). Each subcommand lives in a
// cmd_*.cpp of its own (live in live.cpp); this file only puts them on the command line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "kaltrane.h"
#include "live.h"
#include "tool_common.h"

namespace {

using namespace kt_tool;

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
    global.voices = default_voices_dir();
    app.add_option("--voices", global.voices, "Folder of saved voices (clone --save), registered by every subcommand")
        ->type_name("DIR")
        ->capture_default_str();

    // In this order in --help.
    info_options info_opts;
    CLI::App *info = add_info_command(app, info_opts);
    convert_options convert_opts;
    CLI::App *convert = add_convert_command(app, convert_opts);
    clone_options clone_opts;
    CLI::App *clone = add_clone_command(app, clone_opts);
    CLI::App *voices = add_voices_command(app);
    stream_options stream_opts;
    CLI::App *stream = add_stream_command(app, stream_opts);
    live_options live_opts;
    CLI::App *live = add_live_command(app, live_opts);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);  // prints help, the version, or the error and a hint
        return code == 0 ? EXIT_SUCCESS : EXIT_USAGE;
    }

    if (*info) return run_info(global, info_opts);
    if (*convert) return run_convert(global, convert_opts);
    if (*clone) return run_clone(global, clone_opts);
    if (*voices) return run_voices(global);
    if (*stream) return run_stream(global, stream_opts);
    if (*live) return run_live(global, live_opts);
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
