#include "nx/skin/preserved_words.h"

#include <emmintrin.h>

#include <cstring>

namespace nx::nvn::replay {

namespace {

uint32_t load_word(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
}

// The normal and tangent w words of n previous 48-byte vertices. The words
// lie in every cache line of the destination, so the loop is bound by how
// fast those lines arrive: four vertices at a time, reading only the 16-byte
// blocks that hold the words and storing four pairs at once. The list's
// lines were last read by the worker that ran the job before: plain stores
// would first pull each of them back from that core, streaming stores write
// them without a read (the worker reads them once, from memory, off the
// replay thread).
void capture_tangent_words(const uint8_t* previous, std::pair<uint32_t, uint32_t>* words,
                           uint32_t n) {
    static_assert(sizeof(std::pair<uint32_t, uint32_t>) == 8);
    // The list comes from the default allocator; a streaming store needs
    // its 16-byte alignment.
    static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16);
    const auto block = [](const uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint8_t* v = previous + uint64_t{i} * 48;
        // The hardware's stream runs out at every page; a kilobyte ahead
        // keeps lines arriving across them. Hints past the end fetch
        // nothing that matters and cannot fault.
        for (uint32_t k = 0; k < 3; ++k)
            _mm_prefetch(reinterpret_cast<const char*>(v) + 1024 + 64 * k, _MM_HINT_T0);
        // Lane 3 of the blocks at 16 and 32 of each vertex: bytes 28 and 44.
        const __m128i a = _mm_unpackhi_epi32(block(v + 16), block(v + 32));
        const __m128i b = _mm_unpackhi_epi32(block(v + 64), block(v + 80));
        const __m128i c = _mm_unpackhi_epi32(block(v + 112), block(v + 128));
        const __m128i d = _mm_unpackhi_epi32(block(v + 160), block(v + 176));
        _mm_stream_si128(reinterpret_cast<__m128i*>(words + i), _mm_unpackhi_epi64(a, b));
        _mm_stream_si128(reinterpret_cast<__m128i*>(words + i + 2), _mm_unpackhi_epi64(c, d));
    }
    // Streaming stores are weakly ordered: visible before the job is queued.
    _mm_sfence();
    for (; i < n; ++i) {
        const uint8_t* v = previous + uint64_t{i} * 48;
        words[i] = {load_word(v + 28), load_word(v + 44)};
    }
}

// The normal w word of n previous 32-byte vertices, each paired with a
// zero: two vertices at a time from the block that holds the word, streamed
// as for the tangent layout.
void capture_plain_words(const uint8_t* previous, std::pair<uint32_t, uint32_t>* words,
                         uint32_t n) {
    const __m128i zero = _mm_setzero_si128();
    uint32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const uint8_t* v = previous + uint64_t{i} * 32;
        _mm_prefetch(reinterpret_cast<const char*>(v) + 1024, _MM_HINT_T0);
        // Lane 3 of the block at 16 of each vertex, byte 28, beside a zero.
        const __m128i a =
            _mm_unpackhi_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16)), zero);
        const __m128i b =
            _mm_unpackhi_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 48)), zero);
        _mm_stream_si128(reinterpret_cast<__m128i*>(words + i), _mm_unpackhi_epi64(a, b));
    }
    _mm_sfence();
    for (; i < n; ++i) words[i] = {load_word(previous + uint64_t{i} * 32 + 28), 0u};
}

} // namespace

void capture_preserved_words(const uint8_t* previous, PreservedWord* words, uint32_t n,
                             bool tangents) {
    if (tangents)
        capture_tangent_words(previous, words, n);
    else
        capture_plain_words(previous, words, n);
}

} // namespace nx::nvn::replay
