// Long inputs in bounded memory. The converter is convolutional with a finite receptive field, so
// an input can be converted in segments, each with enough context on both sides that its kept
// middle comes out as the whole input's would. The source speaker is measured once, on the whole
// input or, for very long ones, on excerpts spread over it, and every segment is converted with
// that one measure. Segments are independent once it is known: up to "parallel" of them run at
// once, and their results are handed on in order as they are done.
//
// Positions are in spectrogram frames of HOP_LENGTH samples: a segment that starts on a frame
// boundary sees the same frames as the whole input there (away from its own edges, where the
// analysis mirrors the signal), and the converter gives HOP_LENGTH samples per frame.
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "convert.h"
#include "fft.h"
#include "heap_ptr.h"
#include "model_audio.h"
#include "options.h"
#include "pipeline.h"
#include "runtime.h"
#include "sampling.h"
#include "segments.h"
#include "sizes.h"
#include "state.h"

namespace kt {

namespace {

// One segment: its kept output frames [keep_begin, keep_end) and the frames it is converted
// with, [begin, end) (end past the input's last whole frame means "to the end of the input").
struct segment_span {
    int begin, keep_begin, keep_end, end;
};

std::vector<segment_span> plan_segments(int frames, int segment_frames, int context_frames) {
    std::vector<segment_span> spans;
    for (int k = 0; k < frames; k += segment_frames) {
        const int keep_end = std::min(frames, k + segment_frames);
        spans.push_back({std::max(0, k - context_frames), k, keep_end, std::min(frames, keep_end + context_frames)});
    }
    return spans;
}

// The source speaker's embedding: the speaker encoder on the whole input up to
// SOURCE_MAX_SAMPLES, beyond that on SOURCE_EXCERPTS excerpts spread evenly over it, which
// bounds the encoder's memory (it grows with its input) whatever the input's length.
// With trim, the allocator gives what the measure freed back to the system (see segment_runner).
int measure_source(const model_view &audio, float *src_emb, bool trim) {
    const int count = audio.count;
    const float *measured = audio.whole;
    int measured_count = count;
    std::vector<float> excerpts;
    if (count > SOURCE_MAX_SAMPLES) {
        const int piece = SOURCE_MAX_SAMPLES / SOURCE_EXCERPTS;
        excerpts.resize(static_cast<size_t>(piece) * SOURCE_EXCERPTS);
        for (int k = 0; k < SOURCE_EXCERPTS; ++k) {
            const int64_t start = static_cast<int64_t>(count - piece) * k / (SOURCE_EXCERPTS - 1);
            if (audio.read(static_cast<int>(start), piece, excerpts.data() + static_cast<size_t>(piece) * k) != 0) return -1;
        }
        measured = excerpts.data();
        measured_count = static_cast<int>(excerpts.size());
    } else if (!measured) {
        excerpts.resize(static_cast<size_t>(count));
        if (audio.read(0, count, excerpts.data()) != 0) return -1;
        measured = excerpts.data();
    }
    heap_ptr<float> spectrogram;
    int frames = 0;
    if (compute_spectrogram(measured, measured_count, &spectrogram, &frames) != 0) return -1;
    const int rc = measure_speaker(spectrogram.get(), frames, src_emb, SPEAKER_OF_INPUT, true);
    spectrogram.reset();
    if (trim) malloc_trim(0);
    return rc;
}

// The samples at 22 050 Hz that segment s is converted from: the input's own when it is held
// whole, else made into piece. -1 with the last error set.
int segment_samples(const model_view &audio, const segment_span &s, std::vector<float> &piece, const float **samples,
                    int *count) {
    const int first = s.begin * HOP_LENGTH;
    const int last = s.end == audio.count / HOP_LENGTH ? audio.count : s.end * HOP_LENGTH;
    *count = last - first;
    if (audio.whole) {
        *samples = audio.whole + first;
        return 0;
    }
    piece.resize(static_cast<size_t>(last - first));
    if (audio.read(first, last - first, piece.data()) != 0) return -1;
    *samples = piece.data();
    return 0;
}

// Converts one segment from its samples (segment_samples, released here once analysed); on
// success *out holds its kept samples (HOP_LENGTH per kept frame). With release, the run's arena
// memory goes back to the system when it ends.
// A converter that does not give HOP_LENGTH samples per frame cannot be cut into segments:
// *per_frame_mismatch is set and the call fails without a message.
int convert_segment(std::vector<float> &piece, const float *samples, int count, const segment_span &s,
                    const float *src_emb, const float *target, const sampling_noise &sampling, bool release,
                    heap_ptr<float> *out, bool *per_frame_mismatch) {
    heap_ptr<float> spectrogram;
    int frames = 0;
    if (compute_spectrogram(samples, count, &spectrogram, &frames) != 0) return -1;
    piece = std::vector<float>();
    float *raw = nullptr;
    int n = 0;
    // Drawn noise belongs to the whole input's frames: a segment starts on frame s.begin.
    if (run_converter(spectrogram, frames, src_emb, target, &raw, &n, sampling, s.begin, release) != 0) return -1;
    heap_ptr<float> converted(raw);
    if (n != frames * HOP_LENGTH) {
        *per_frame_mismatch = true;
        return -1;
    }
    const size_t skip = static_cast<size_t>(s.keep_begin - s.begin) * HOP_LENGTH;
    const size_t keep = static_cast<size_t>(s.keep_end - s.keep_begin) * HOP_LENGTH;
    if (skip > 0) memmove(converted.get(), converted.get() + skip, keep * sizeof(float));
    *out = std::move(converted);
    return 0;
}

// The segments of one conversion, converted by up to `parallel` threads (the caller's among
// them) and handed to the caller's thread in order. A thread takes the next segment only while
// it lies fewer than `parallel` segments ahead of the next one to hand on, which bounds what is
// held at once.
class segment_runner {
public:
    segment_runner(const model_view &audio, const std::vector<segment_span> &spans, const float *src_emb,
                   const float *target, const sampling_noise &sampling, int parallel)
        : audio_(audio), spans_(spans), src_emb_(src_emb), target_(target), sampling_(sampling),
          parallel_(parallel), results_(spans.size()), done_(spans.size(), 0) {}

    ~segment_runner() {
        stop();
        for (std::thread &t : threads_) t.join();
    }

    void start() {
        for (int k = 1; k < parallel_ && k < static_cast<int>(spans_.size()); ++k) threads_.emplace_back([this] { work(false); });
    }

    // Waits for segment k (working on segments meanwhile); 0 with its samples, -1 on failure.
    int take(size_t k, heap_ptr<float> *out, bool *mismatch) {
        pthread_mutex_lock(&mutex_);
        handed_ = k;
        pthread_cond_broadcast(&cond_);
        while (!done_[k] && !failed_) {
            // The caller's thread converts too, when a segment may be started.
            if (next_ < spans_.size() && next_ < handed_ + static_cast<size_t>(parallel_)) {
                pthread_mutex_unlock(&mutex_);
                work(true);
                pthread_mutex_lock(&mutex_);
                continue;
            }
            pthread_cond_wait(&cond_, &mutex_);
        }
        const bool ok = done_[k] != 0 && !failed_;
        if (ok) *out = std::move(results_[k]);
        *mismatch = mismatch_;
        pthread_mutex_unlock(&mutex_);
        return ok ? 0 : -1;
    }

    void stop() {
        pthread_mutex_lock(&mutex_);
        failed_ = true;
        pthread_cond_broadcast(&cond_);
        pthread_mutex_unlock(&mutex_);
    }

private:
    // Converts segments while there are some to start; with once, at most one.
    void work(bool once) {
        pthread_mutex_lock(&mutex_);
        for (;;) {
            while (!failed_ && next_ < spans_.size() && next_ >= handed_ + static_cast<size_t>(parallel_)) {
                if (once) break;
                pthread_cond_wait(&cond_, &mutex_);
            }
            if (failed_ || next_ >= spans_.size() || next_ >= handed_ + static_cast<size_t>(parallel_)) break;
            const size_t k = next_++;
            // Read under the lock, so that the input is read in segment order: a coded file is
            // decoded forward once, not again from its start for a segment that overtook another.
            std::vector<float> piece;
            const float *samples = nullptr;
            int count = 0;
            const int read = segment_samples(audio_, spans_[k], piece, &samples, &count);
            pthread_mutex_unlock(&mutex_);
            // Segments converted at once share the runtime's arena and leave it at the sum of
            // their peaks and its growth slack, and the allocator keeps what each thread freed
            // (some tens of MB): then every run gives its memory back and the allocator is
            // trimmed. One at a time, the next run reuses the last one's arena as it is (giving
            // it back cost some 5 % of the conversion's time in growing it again, and a trim
            // leaves the next allocations to fault their pages in afresh), and only the last
            // segment's run gives its arena back.
            const bool release = parallel_ > 1 || k + 1 == spans_.size();
            heap_ptr<float> result;
            bool mismatch = false;
            const int rc = read != 0 ? -1
                                     : convert_segment(piece, samples, count, spans_[k], src_emb_, target_, sampling_,
                                                       release, &result, &mismatch);
            if (parallel_ > 1) malloc_trim(0);
            pthread_mutex_lock(&mutex_);
            if (rc != 0) {
                failed_ = true;
                mismatch_ = mismatch_ || mismatch;
            } else {
                results_[k] = std::move(result);
                done_[k] = 1;
            }
            pthread_cond_broadcast(&cond_);
            if (once) break;
        }
        pthread_mutex_unlock(&mutex_);
    }

    const model_view audio_;
    const std::vector<segment_span> &spans_;
    const float *src_emb_;
    const float *target_;
    const sampling_noise &sampling_;
    int parallel_;
    std::vector<heap_ptr<float>> results_;
    std::vector<char> done_;
    std::vector<std::thread> threads_;
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
    size_t next_ = 0;    // the next segment to start
    size_t handed_ = 0;  // the segment the caller waits for
    bool failed_ = false;
    bool mismatch_ = false;
};

}  // namespace

int default_parallel() {
    const int n = usable_cores() / (g_intra_threads > 0 ? g_intra_threads : 1);
    return n > 1 ? n : 1;
}

int segment_frames_for(double segment_s) {
    return std::max(1, static_cast<int>(std::lround(segment_s * MODEL_SAMPLE_RATE / HOP_LENGTH)));
}

int convert_in_segments(const model_view &audio, const conversion_job &job, int segment_frames, int context_frames,
                        piece_fn emit, void *emit_user, int *segments) {
    const int count = audio.count;
    if (!g_initialized || (!audio.whole && !audio.source) || count < N_FFT || !job.target) {
        set_error((audio.whole || audio.source) && job.target && count < N_FFT ? KALTRANE_ERR_TOO_SHORT : KALTRANE_ERR_INTERNAL,
                  "Invalid inference parameters");
        return -1;
    }
    const std::vector<segment_span> spans = plan_segments(count / HOP_LENGTH, segment_frames, context_frames);
    const int asked = job.options.parallel > 0 ? job.options.parallel : default_parallel();
    const int parallel = std::min<int>(asked, static_cast<int>(spans.size()));
    float src_emb[EMBEDDING_DIM];
    if (measure_source(audio, src_emb, parallel > 1) != 0) return -1;
    if (job.progress->report(PROGRESS_SOURCE) != 0) return -1;

    segment_runner runner(audio, spans, src_emb, job.target, job.options.sampling, parallel);
    runner.start();
    for (size_t k = 0; k < spans.size(); ++k) {
        heap_ptr<float> piece;
        bool mismatch = false;
        if (runner.take(k, &piece, &mismatch) != 0) {
            if (mismatch) return SEGMENTS_UNSUITABLE;
            return -1;
        }
        const int n = (spans[k].keep_end - spans[k].keep_begin) * HOP_LENGTH;
        // A return stops the runner (its destructor) before the threads are joined.
        if (emit(piece.get(), n, static_cast<int64_t>(spans[k].keep_begin) * HOP_LENGTH, emit_user) != 0) return -1;
        const double done = static_cast<double>(k + 1) / static_cast<double>(spans.size());
        if (job.progress->report(PROGRESS_SOURCE + (PROGRESS_CONVERTED - PROGRESS_SOURCE) * done) != 0) return -1;
    }
    *segments = static_cast<int>(spans.size());
    return 0;
}

}  // namespace kt
