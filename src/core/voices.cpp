// The voice table: built-in voices from "<models>/<name>.bin" (256 little-endian float32 values),
// or a synthetic set when none of those files loads; plus the one cloned "custom" voice.
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "regular_file.h"
#include "sizes.h"
#include "state.h"
#include "voices.h"

namespace kt {

static const char *const BUILTIN_VOICES[] = {"female", "deep", "robot"};

void register_voices() {
    static_assert(sizeof(float) == 4, "voice files hold 32-bit floats");
    g_voice_count = 0;
    for (const char *name : BUILTIN_VOICES) {
        char path[1024];
        format_bounded(path, sizeof path, "%s/%s.bin", g_models_dir, name);
        // A FIFO or a device in the models folder is skipped like a missing file: opening it
        // could wait for ever.
        FILE *f = nullptr;
        if (qx_open_regular(path, &f) != QX_OPEN_OK) continue;
        voice_entry_t &entry = g_voices[g_voice_count];
        // The file is little-endian, as is every machine this library builds for.
        const size_t got = fread(entry.embedding, 4, EMBEDDING_DIM, f);
        fclose(f);
        if (got == static_cast<size_t>(EMBEDDING_DIM)) {
            snprintf(entry.name, sizeof entry.name, "%s", name);
            entry.origin = voice_origin::models_file;
            ++g_voice_count;
        }
    }
    if (g_voice_count > 0) return;
    for (int k = 0; k < 3; ++k) {
        snprintf(g_voices[k].name, sizeof g_voices[k].name, "%s", BUILTIN_VOICES[k]);
        g_voices[k].origin = voice_origin::synthetic;
        for (int j = 0; j < EMBEDDING_DIM; ++j)
            g_voices[k].embedding[j] = static_cast<float>(std::sin(static_cast<double>(100 * k + j) * 0.1));
    }
    g_voice_count = 3;
}

const float *get_voice_embedding(const char *name) {
    if (!name || !name[0]) return g_voices[0].embedding;
    if (g_custom_loaded && strcasecmp(name, "custom") == 0) return g_custom_emb;
    for (int i = 0; i < g_voice_count; ++i)
        if (strcasecmp(name, g_voices[i].name) == 0) return g_voices[i].embedding;
    return g_voices[0].embedding;
}

// Guards the custom slot (embedding and flag) against a clone publishing on another thread; the
// table itself changes only inside kaltrane_init. Held for a 1 KB copy, never around a network.
static pthread_mutex_t g_custom_mutex = PTHREAD_MUTEX_INITIALIZER;

void snapshot_voice_embedding(const char *name, float dst[EMBEDDING_DIM]) {
    pthread_mutex_lock(&g_custom_mutex);
    memcpy(dst, get_voice_embedding(name), sizeof(float) * EMBEDDING_DIM);
    pthread_mutex_unlock(&g_custom_mutex);
}

void publish_custom_embedding(const float emb[EMBEDDING_DIM]) {
    pthread_mutex_lock(&g_custom_mutex);
    memcpy(g_custom_emb, emb, sizeof(float) * EMBEDDING_DIM);
    g_custom_loaded = 1;
    pthread_mutex_unlock(&g_custom_mutex);
}

bool snapshot_custom_embedding(float dst[EMBEDDING_DIM]) {
    pthread_mutex_lock(&g_custom_mutex);
    const bool loaded = g_custom_loaded != 0;
    if (loaded) memcpy(dst, g_custom_emb, sizeof(float) * EMBEDDING_DIM);
    pthread_mutex_unlock(&g_custom_mutex);
    return loaded;
}

}  // namespace kt
