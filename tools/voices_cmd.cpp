#include "voices_cmd.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kaltrane.h"

namespace kt_tool {

namespace fs = std::filesystem;

std::string default_voices_dir() {
    // The data home must be absolute; a relative one is ignored, as the XDG rules ask.
    if (const char *xdg = getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/kaltrane/voices";
    const char *home = getenv("HOME");
    if (!home || !home[0]) {
        const passwd *pw = getpwuid(getuid());
        home = pw && pw->pw_dir ? pw->pw_dir : "/";
    }
    return std::string(home) + "/.local/share/kaltrane/voices";
}

std::string with_voices_dir(const std::string &init_json, const std::string &dir) {
    const std::string member = "\"voices_dir\":" + json_string(dir);
    if (init_json.empty()) return "{" + member + "}";
    // An object of our own making: "{" then members or "}".
    const size_t open = init_json.find('{');
    const bool empty_object = init_json.find_first_not_of(" \t\n", open + 1) == init_json.find('}', open + 1);
    return init_json.substr(0, open + 1) + member + (empty_object ? "" : ",") + init_json.substr(open + 1);
}

bool save_voice(const global_options &options, const std::string &name) {
    std::error_code ec;
    fs::create_directories(options.voices, ec);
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
    const json_value saved = parse_reply(reply);
    printf("saved as \"%s\": %s\n", name.c_str(), reply_text(saved, "path").c_str());
    printf("(use it with --voice %s in convert, stream and live)\n", name.c_str());
    return true;
}

int run_voices(const global_options &options) {
    library lib(options);
    if (!lib.ok()) return lib.fail_init();
    const char *reply = nullptr;
    if (kaltrane_voices(&reply) != 0) return fail_library();
    if (options.json) {
        printf("%s\n", reply);
        return EXIT_SUCCESS;
    }
    const json_value listing = parse_reply(reply);
    const auto names = reply_texts(listing, "voices");
    const auto origins = reply_texts(listing, "origins");
    printf("voices (models %s, saved voices %s)\n", lib.models().c_str(), options.voices.c_str());
    for (size_t i = 0; i < names.size() && i < origins.size(); ++i) {
        const std::string &o = origins[i];
        const std::string where = o == "models"      ? "built-in: voice file in the models folder"
                                  : o == "synthetic" ? "built-in: synthetic stand-in (no voice file in the models folder)"
                                  : o == "user"      ? "saved: " + options.voices + "/" + names[i] + ".bin"
                                                     : "custom: cloned in this process";
        printf("  %-11s %s\n", names[i].c_str(), where.c_str());
    }
    return EXIT_SUCCESS;
}

}  // namespace kt_tool
