/*
 * Chooses the folder for saved voices, puts it into the library's init options, and saves or lists
 * voices through the library. Saving uses the library as the caller has set it up, while listing
 * opens its own for the length of the call. Both print the library's reply unchanged in JSON mode
 * and otherwise parse it into readable lines.
 */
#include "voices_cmd.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <yyjson.h>

#include "json_reply.h"
#include "kaltrane.h"

namespace kt_tool {

namespace fs = std::filesystem;

std::string default_voices_dir() {
    // The data home must be absolute; a relative one is ignored, as the XDG rules ask.
    if (const char *xdg = getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/kaltrane/voices";
    const char *home = getenv("HOME");
    if (!home || !home[0]) {
        // Without a usable HOME the password database supplies the folder, and "/" is the last
        // resort. The entry lives in static storage, so its text is copied into the result before
        // anything else can overwrite it.
        const passwd *pw = getpwuid(getuid());
        home = pw && pw->pw_dir ? pw->pw_dir : "/";
    }
    return std::string(home) + "/.local/share/kaltrane/voices";
}

std::string with_voices_dir(const std::string &init_json, const std::string &dir) {
    // The options are an object of the tool's own making; the member goes in through yyjson, so
    // that whatever the folder's name the text stays JSON.
    yyjson_doc *parsed = init_json.empty() ? nullptr : yyjson_read(init_json.data(), init_json.size(), 0);
    // A parsed yyjson document is read-only, hence the mutable copy. It holds its own strings, so
    // the parsed one can be freed right after.
    yyjson_mut_doc *doc = parsed ? yyjson_doc_mut_copy(parsed, nullptr) : yyjson_mut_doc_new(nullptr);
    yyjson_doc_free(parsed);
    yyjson_mut_val *root = yyjson_mut_doc_get_root(doc);
    // A new document has no root, so empty or unparsable options arrive here too, as does JSON
    // such as [1]; each starts over as an empty object.
    if (!yyjson_mut_is_obj(root)) {
        root = yyjson_mut_obj(doc);
        yyjson_mut_doc_set_root(doc, root);
    }
    const std::string folder = well_formed_utf8(dir);
    yyjson_mut_obj_add_strncpy(doc, root, "voices_dir", folder.data(), folder.size());
    // yyjson allocates this text apart from the document, so both are freed, after the copy into
    // out.
    char *text = yyjson_mut_write(doc, 0, nullptr);
    std::string out = text ? text : "{}";
    free(text);
    yyjson_mut_doc_free(doc);
    return out;
}

bool save_voice(const global_options &options, const std::string &name) {
    std::error_code ec;
    fs::create_directories(options.voices, ec);
    // The error code is tested, not the return value, which is also false when the folder already
    // exists.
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
    // The two lists are parallel: origins[i] belongs to names[i]. The loop stops at the shorter,
    // so three names with two origins print two lines.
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
