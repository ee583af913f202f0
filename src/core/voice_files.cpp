// Saved voices: the custom voice written as a voice file (256 little-endian float32 values, the
// format of the models folder's voice files) and a folder of such files registered by name.
#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kaltrane.h"
#include "regular_file.h"
#include "reply.h"
#include "safe_output.h"
#include "sizes.h"
#include "state.h"
#include "voice_files.h"
#include "voices.h"

namespace kt {

namespace {

// Compared without regard to letter case, so a file Robot.bin is skipped and "CUSTOM" cannot be
// saved. "custom" is also what kaltrane_voices lists the learned voice as, which a file of that
// name would duplicate.
const char *const RESERVED_NAMES[] = {"female", "deep", "robot", "custom"};
constexpr char SUFFIX[] = ".bin";
// sizeof counts the terminating NUL: 5 - 1 = 4.
constexpr size_t SUFFIX_LEN = sizeof SUFFIX - 1;

// Messages stop at MAX_SKIPPED_LISTED while skipped_count goes on, so the count can exceed the
// number listed.
void note_skipped(user_voice_report *report, const char *file, const char *why) {
    if (report->listed < MAX_SKIPPED_LISTED)
        format_bounded(report->skipped[report->listed++], sizeof report->skipped[0], "%s: %s", file, why);
    ++report->skipped_count;
}

bool is_registered(const char *name) {
    for (int i = 0; i < g_voice_count; ++i)
        if (strcasecmp(g_voices[i].name, name) == 0) return true;
    return false;
}

// The voice file at path into emb; nullptr, or why it is not a voice file.
const char *read_voice_file(const char *path, float emb[EMBEDDING_DIM], char *why, size_t why_size) {
    // The result is either a literal or why itself, which is filled only when opening fails; the
    // caller must use it while that buffer lives.
    FILE *f = nullptr;
    const int opened = qx_open_regular(path, &f);
    if (opened == QX_OPEN_NOT_REGULAR) return "not a regular file";
    if (opened != QX_OPEN_OK) {
        format_bounded(why, why_size, "cannot be opened: %s", strerror(errno));
        return why;
    }
    // fread counts whole values: a file of 1022 bytes gives 255 and is refused. By then emb is
    // partly overwritten, so its contents count only after a nullptr return.
    const size_t got = fread(emb, 4, EMBEDDING_DIM, f);
    fclose(f);
    return got == static_cast<size_t>(EMBEDDING_DIM) ? nullptr : "shorter than 1024 bytes";
}

// The name of a saved voice in dir that is name in another letter case ("Me" for "me"), which
// would shadow it or be shadowed at the next registration; empty when there is none.
std::string other_case_in(const char *dir, const char *name) {
    // A folder that cannot be opened counts as holding no clash.
    DIR *d = opendir(dir);
    if (!d) return {};
    std::string found;
    const size_t len = strlen(name);
    for (dirent *e; found.empty() && (e = readdir(d)) != nullptr;) {
        // The length test comes first so that d_name + len stays inside the string: for "me" the
        // entry must have 6 bytes, with ".bin" at offset 2.
        if (strlen(e->d_name) != len + SUFFIX_LEN || strcmp(e->d_name + len, SUFFIX) != 0) continue;
        // The identical spelling is no clash, which lets a voice be saved again under its own
        // name.
        if (strncasecmp(e->d_name, name, len) == 0 && strncmp(e->d_name, name, len) != 0) found.assign(e->d_name, len);
    }
    closedir(d);
    return found;
}

}  // namespace

// Returns nullptr for a usable name, else a phrase that completes the caller's message. Saving and
// registration share it, so both apply the same rules.
const char *voice_name_problem(const char *name) {
    if (!name || !name[0]) return "it is empty";
    if (strlen(name) > 63) return "it is longer than 63 bytes";

    for (const char *c = name; *c; ++c) {
        if (*c == '/' || *c == '\\') return "it contains a path separator";
        // Where char is signed, bytes from 0x80 up would compare as negative and every non-ASCII
        // UTF-8 name would be refused as a control character.
        const auto u = static_cast<unsigned char>(*c);
        if (u < 0x20 || u == 0x7f) return "it contains a control character";
    }
    // Registration passes over files that start with a dot, so a voice saved like this would not
    // be found again.
    if (name[0] == '.') return "it starts with '.'";
    for (const char *reserved : RESERVED_NAMES)
        if (strcasecmp(name, reserved) == 0) return "it is the name of a voice of the library's own";
    return nullptr;
}

// Appends to g_voices after whatever is there already. A bad file is noted in the report and
// skipped; it does not stop the others.
void register_user_voices(const char *dir, user_voice_report *report) {
    DIR *d = opendir(dir);
    if (!d) {
        // A folder that does not exist is the normal case of no saved voices and is not reported.
        if (errno != ENOENT) note_skipped(report, dir, strerror(errno));
        return;
    }
    std::vector<std::string> files;
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        const size_t len = strlen(e->d_name);
        // Hidden files include the temporary ones of a save in progress.
        if (e->d_name[0] == '.' || len <= SUFFIX_LEN || strcmp(e->d_name + len - SUFFIX_LEN, SUFFIX) != 0) continue;
        files.emplace_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order. Sorting by bytes settles which file wins a name or the last free
    // slot: Me.bin comes before me.bin, so "Me" is registered and "me" is skipped.
    std::sort(files.begin(), files.end());

    for (const std::string &file : files) {
        const std::string name = file.substr(0, file.size() - SUFFIX_LEN);
        if (const char *problem = voice_name_problem(name.c_str())) {
            char why[128];
            format_bounded(why, sizeof why, "not a voice name: %s", problem);
            note_skipped(report, file.c_str(), why);
            continue;
        }
        // Covers voices registered before this call as well as earlier files of this loop.
        if (is_registered(name.c_str())) {
            note_skipped(report, file.c_str(), "a voice of that name is registered already");
            continue;
        }
        if (g_voice_count >= MAX_VOICES) {
            note_skipped(report, file.c_str(), "the voice table is full (16 voices)");
            continue;
        }
        char path[1024];
        format_bounded(path, sizeof path, "%s/%s", dir, file.c_str());
        // The file is read straight into the first unused slot. Until g_voice_count grows the slot
        // is not part of the table, so after a failed read the next file simply reuses it.
        voice_entry_t &entry = g_voices[g_voice_count];
        char why[128];
        if (const char *problem = read_voice_file(path, entry.embedding, why, sizeof why)) {
            note_skipped(report, file.c_str(), problem);
            continue;
        }
        format_bounded(entry.name, sizeof entry.name, "%s", name.c_str());
        entry.origin = voice_origin::user_folder;
        ++g_voice_count;
    }
}

}  // namespace kt

extern "C" KALTRANE_API int kaltrane_save_voice(const char *voices_dir, const char *name, const char **out_json) {
    using namespace kt;
    call_in_flight in_flight;
    if (in_flight.admit() != 0) return -1;
    if (!voices_dir || !voices_dir[0]) {
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "voices_dir is NULL or empty");
        return -1;
    }
    if (const char *problem = voice_name_problem(name)) {
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "Invalid voice name \"%s\": %s", name ? name : "", problem);
        return -1;
    }
    // Needs a name that has passed voice_name_problem, since it takes the length without a null
    // check.
    if (const std::string other = other_case_in(voices_dir, name); !other.empty()) {
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "Invalid voice name \"%s\": the saved voice \"%s\" differs only in letter case", name, other.c_str());
        return -1;
    }
    float emb[EMBEDDING_DIM];
    if (!snapshot_custom_embedding(emb)) {
        set_error(KALTRANE_ERR_UNKNOWN_VOICE, "No custom voice to save: learn one with kaltrane_load_voice first");
        return -1;
    }
    char path[1024];
    const int n = snprintf(path, sizeof path, "%s/%s%s", voices_dir, name, SUFFIX);
    // snprintf returns the length it needed: 1023 still fits with the NUL, 1024 means the path was
    // cut and would name another file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "voices_dir is too long");
        return -1;
    }
    qx_output_file out;
    if (qx_output_open(&out, path) != 0) {
        set_error(KALTRANE_ERR_WRITE, "Cannot write voice file %s: %s", path, strerror(errno));
        return -1;
    }
    // Little-endian floats, as every machine this library builds for stores them.
    if (fwrite(emb, 4, EMBEDDING_DIM, out.stream) != static_cast<size_t>(EMBEDDING_DIM)) {
        // Kept before the discard, whose own calls may change errno.
        const int err = errno;
        qx_output_discard(&out);
        set_error(KALTRANE_ERR_WRITE, "Cannot write voice file %s: %s", path, strerror(err));
        return -1;
    }
    if (qx_output_commit(&out) != 0) {
        set_error(KALTRANE_ERR_WRITE, "Cannot write voice file %s: %s", path, strerror(errno));
        return -1;
    }
    reply_builder reply;
    reply.add_str("status", "ok");
    reply.add_str("voice", name);
    reply.add_str("path", path);
    return reply.hand_out(out_json);
}

extern "C" KALTRANE_API int kaltrane_voices(const char **out_json) {
    using namespace kt;
    call_in_flight in_flight;
    if (in_flight.admit() != 0) return -1;
    // One more than the table holds, for the custom voice, which is not in g_voices.
    const char *names[MAX_VOICES + 1];
    const char *origins[MAX_VOICES + 1];
    int count = 0;
    for (; count < g_voice_count; ++count) {
        names[count] = g_voices[count].name;
        // Each origin needs its case here, because origins[count] has no other value.
        switch (g_voices[count].origin) {
        case voice_origin::models_file: origins[count] = "models"; break;
        case voice_origin::synthetic: origins[count] = "synthetic"; break;
        case voice_origin::user_folder: origins[count] = "user"; break;
        }
    }
    if (g_custom_loaded) {
        names[count] = "custom";
        origins[count++] = "custom";
    }
    reply_builder reply;
    // The two arrays run in parallel: the origin at an index belongs to the name at that index.
    reply.add_str_array("voices", names, count);
    reply.add_str_array("origins", origins, count);
    return reply.hand_out(out_json);
}
