// Saved voices (voice_files.cpp): a folder of "<name>.bin" voice files, registered after the
// built-in voices by kaltrane_init_ex's "voices_dir", and the custom voice written out as one
// by kaltrane_save_voice.
#pragma once

namespace kt {

inline constexpr int MAX_SKIPPED_LISTED = 8;

// What registration of a voice folder did not take.
struct user_voice_report {
    // "<file>: <why>", the first MAX_SKIPPED_LISTED of them, for the information reply.
    char skipped[MAX_SKIPPED_LISTED][192];
    int listed = 0;
    int skipped_count = 0;  // every file not taken, listed or not
};

// nullptr when name can be a saved voice's name (and its file name, with ".bin"); else why not.
// Refused: empty, longer than 63 bytes, path separators, a leading '.' (".", "..", hidden
// files), control characters, the built-in names and "custom" (in any letter case).
const char *voice_name_problem(const char *name);

// Registers the "*.bin" files of dir, in byte order of their names, after the voices already in
// the table. A missing folder registers nothing and reports nothing.
void register_user_voices(const char *dir, user_voice_report *report);

}  // namespace kt
