// `kaltrane clone`: learns the custom voice from a clip, reports on it and, with --save, keeps it
// in the voice folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands.h"
#include "json.h"
#include "kaltrane.h"

namespace kt_tool {

namespace {

// Saves the custom voice just learnt under name into the voice folder (made when missing) and
// reports it: raw with --json, else readably. False with a message on stderr.
bool save_voice(const global_options &options, const std::string &name) {
    std::error_code ec;
    std::filesystem::create_directories(options.voices, ec);
    if (ec) {
        fail("cannot create the voice folder " + options.voices + ": " + ec.message());
        return false;
    }
    const char *reply = nullptr;
    if (kaltrane_save_voice(options.voices.c_str(), name.c_str(), &reply) != 0) {
        fail_library();
        return false;
    }
    if (options.json) {
        printf("%s\n", reply);
        return true;
    }
    const json_doc saved(reply);
    printf("saved as \"%s\": %s\n", name.c_str(), reply_text(saved.root(), "path").c_str());
    printf("(use it with --voice %s in convert, stream and live)\n", name.c_str());
    return true;
}

}  // namespace

CLI::App *add_clone_command(CLI::App &app, clone_options &o) {
    CLI::App *clone = app.add_subcommand("clone", "Learn the custom voice from a clip and report on it");
    clone->add_option("REF.wav", o.ref, "Reference clip of the wanted speaker (at least 47 ms; the first 30 s are used)")
        ->required();
    clone->add_option("--save", o.save, "Keep the voice under this name in the voice folder (--voices), for --voice NAME")
        ->type_name("NAME");
    return clone;
}

int run_clone(const global_options &options, const clone_options &o) {
    // As many runtime threads as there are cores, up to the default 4.
    json_object init;
    library lib(options, std::move(init.add_text("threads", "auto")));
    if (!lib.ok()) return lib.fail_init();
    if (!clone_and_report(o.ref, options.json))
        return fail(about(o.ref, kaltrane_last_error(), kaltrane_last_error_code()));
    if (!o.save.empty()) return save_voice(options, o.save) ? EXIT_SUCCESS : EXIT_FAILURE;
    if (!options.json)
        printf("(the custom voice lives as long as the process: use it with convert --clone or stream --clone, or keep it "
               "with --save NAME)\n");
    return EXIT_SUCCESS;
}

}  // namespace kt_tool
