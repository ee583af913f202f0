// Saved voices in the tool: the user voice folder every subcommand registers, `clone --save`
// and the `voices` listing.
#pragma once

#include <string>

#include "tool_common.h"

namespace kt_tool {

// --voices DIR, else $XDG_DATA_HOME/kaltrane/voices, else ~/.local/share/kaltrane/voices.
std::string default_voices_dir();
// The init options JSON object init_json (empty: none) with "voices_dir" set to dir.
std::string with_voices_dir(const std::string &init_json, const std::string &dir);
// Saves the custom voice just learnt under name into the voice folder (made when missing) and
// reports it: raw with json, else readably. False with a message on stderr.
bool save_voice(const global_options &options, const std::string &name);
// `kaltrane voices`: every voice with its origin.
int run_voices(const global_options &options);

}  // namespace kt_tool
