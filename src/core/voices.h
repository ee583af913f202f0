// The voices (voices.cpp): the table of named voices, the custom voice a clone makes, and how a
// name selects an embedding. The table and the custom voice are defined in state.cpp with the
// rest of the process-wide state.
#pragma once

#include <atomic>

#include "sizes.h"

namespace kt {

// Where a registered voice came from, as kaltrane_voices names it.
enum class voice_origin { models_file, synthetic, user_folder };

struct voice_entry_t {
    char name[64];
    float embedding[EMBEDDING_DIM];
    voice_origin origin;
};

extern voice_entry_t g_voices[MAX_VOICES];
extern int g_voice_count;
extern float g_custom_emb[EMBEDDING_DIM];
extern std::atomic<int> g_custom_loaded;

void register_voices();
// The embedding a name selects, in place. Only for callers that cannot meet a concurrent clone
// (registration, tests); conversions and stream starts take a snapshot instead.
const float *get_voice_embedding(const char *name);
// Copies the embedding that name selects (as get_voice_embedding decides) into dst, whole: a
// clone publishing a new custom voice at the same time is seen entirely or not at all. A
// conversion takes its target this way once, at its start, and then works on its copy.
void snapshot_voice_embedding(const char *name, float dst[EMBEDDING_DIM]);
// Makes emb the custom voice and marks it loaded, as one step for snapshot_voice_embedding.
void publish_custom_embedding(const float emb[EMBEDDING_DIM]);
// Copies the custom voice into dst and returns true when one is loaded; false leaves dst alone.
bool snapshot_custom_embedding(float dst[EMBEDDING_DIM]);

}  // namespace kt
