// `kaltrane voices`: every registered voice with where it comes from.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "json.h"
#include "kaltrane.h"

namespace kt_tool {

CLI::App *add_voices_command(CLI::App &app) {
    return app.add_subcommand("voices", "List the voices with where each comes from");
}

// JSON output is the library's reply passed on unchanged; the text listing is built from its two
// parallel arrays, voices and origins.
int run_voices(const global_options &options) {
    library lib(options);
    if (!lib.ok()) return lib.fail_init();
    const char *reply = nullptr;
    if (kaltrane_voices(&reply) != 0) return fail_library();
    if (options.json) {
        printf("%s\n", reply);
        return EXIT_SUCCESS;
    }
    const json_doc listing(reply);
    const auto names = reply_texts(listing.root(), "voices");
    const auto origins = reply_texts(listing.root(), "origins");
    printf("voices (models %s, saved voices %s)\n", lib.models().c_str(), options.voices.c_str());
    // Name and origin belong together by index, and the loop ends with the shorter list.
    // reply_texts leaves out items that are not strings, so the pairing relies on both arrays
    // holding strings only.
    for (size_t i = 0; i < names.size() && i < origins.size(); ++i) {
        const std::string &o = origins[i];
        // Any origin other than these three is shown as custom. A user voice deep with the voice
        // folder v gives v/deep.bin.
        const std::string where = o == "models"      ? "built-in: voice file in the models folder"
                                  : o == "synthetic" ? "built-in: synthetic stand-in (no voice file in the models folder)"
                                  : o == "user"      ? "saved: " + options.voices + "/" + names[i] + ".bin"
                                                     : "custom: cloned in this process";
        printf("  %-11s %s\n", names[i].c_str(), where.c_str());
    }
    return EXIT_SUCCESS;
}

}  // namespace kt_tool
