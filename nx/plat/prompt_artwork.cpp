// Prompt art recognition: a 128-byte quick hash of a few sample places picks
// the candidates, SHA-1 over all texels confirms one. Everything here runs
// inside the replay of submitted graphics work, one call at a time, so the
// caches and the snapshot need no lock.
#include "nx/plat/prompt_artwork.h"

#include "nx/plat/prompt_input.h"
#include "nx/plat/renderer_link.h"
#include "nx/settings/settings.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace nx::plat {

namespace {

// An entry's position, not its artwork_id, selects its cache and marker: the first entry of
// artwork 12 is at index 15 and marks images 16. Entries sharing an id are variants of one
// artwork. The five of artwork 11 also share offsets and quick hash, so only SHA-1 tells them
// apart.
constexpr PromptArtworkEntry kGameEntries[kPromptArtworkEntries] = {
    {1,
     1024,
     1024,
     0,
     "adc4e383b2bc60a3fb857241b5a9a246f1e64d9c",
     {0x308A0, 0x42220, 0x53310, 0x65230},
     0x185F14577438A223ull},
    {2,
     1024,
     1024,
     0,
     "2f4ffbe5fc610f031e832be29b97d1f215bdd2a6",
     {0x30890, 0x42260, 0x52160, 0x62940},
     0x87162628BF3421ABull},
    {3,
     1024,
     1024,
     0,
     "f3cfd3a5a13051b6f0eaa32e07b562020cee292e",
     {0x308A0, 0x427E0, 0x53240, 0x64170},
     0xF16BEFB1F325B59Cull},
    {4,
     1024,
     1024,
     0,
     "bc8ddefcebd68388d7cd5e976503b6f151b1e9fe",
     {0x2B860, 0x411E0, 0x518D0, 0x62290},
     0x4AA1AB64752407FBull},
    {5,
     2048,
     1024,
     0,
     "4a054cb0b0a8cd48c7ab926a95483adb35da260d",
     {0x1E0, 0x55500, 0xB57A0, 0x113370},
     0x43D4D5EF68C7CC37ull},
    {6,
     1024,
     1024,
     0,
     "b79c1e3b62a1ab0d1b80666537cb0a27bee48756",
     {0x550, 0x2F150, 0x470F0, 0x76330},
     0x0806A9B0AB87624Full},
    {7,
     1024,
     1024,
     0,
     "e7ba589bf974688078b497798edb622a156e21f9",
     {0x1040, 0x3B6D0, 0x6A100, 0xC4F20},
     0xCA0BF2E96F47A873ull},
    {8,
     1024,
     1024,
     0,
     "20edb3772eaba9e309af7208ce517d84b08e557d",
     {0x3060, 0x33180, 0x63210, 0x91270},
     0x4F6B4047FBF26ED4ull},
    {9,
     1024,
     1024,
     0,
     "4f2d43a990ba874f9b994efb3720aba87f457ddf",
     {0x1020, 0x2A540, 0xA2390, 0xCB1F0},
     0x20B4AD600AA97C14ull},
    {10,
     1024,
     256,
     0,
     "6018449f0fb3e0f3481f73ce80f9bd56310d9ce7",
     {0xD0, 0x12290, 0x1A8C0, 0x22470},
     0xA80C131A9FC64CDCull},
    {11,
     1024,
     1024,
     0,
     "78b7d17d44d83786e46422be3c5c5e300fe5ad9a",
     {0x350, 0x40350, 0x80350, 0xC0350},
     0x7291AD06599A2FF4ull},
    {11,
     1024,
     1024,
     0,
     "66624a01dea1efc85dd96a987a063cefcdac6dd5",
     {0x350, 0x40350, 0x80350, 0xC0350},
     0x7291AD06599A2FF4ull},
    {11,
     1024,
     1024,
     0,
     "a29b1fe1518b6136cf67040808c972209485d24c",
     {0x350, 0x40350, 0x80350, 0xC0350},
     0x7291AD06599A2FF4ull},
    {11,
     1024,
     1024,
     0,
     "a46316b107f967a4ae88e332d26ec79d5989a18f",
     {0x350, 0x40350, 0x80350, 0xC0350},
     0x7291AD06599A2FF4ull},
    {11,
     1024,
     1024,
     0,
     "30a315bf1793ac4f3af75de0af899f2839c8f75c",
     {0x350, 0x40350, 0x80350, 0xC0350},
     0x7291AD06599A2FF4ull},
    {12,
     2048,
     1024,
     0,
     "2d15fbf28cf053f079e098b15b341450e3e2bad0",
     {0xA10, 0x5CCC0, 0xBF5C0, 0x1220F0},
     0x7AE0E8350CE1410Eull},
    {12,
     2048,
     1024,
     0,
     "2500c2260b571b50a4c5002a03cc0d5c76ef588e",
     {0xA10, 0x5E270, 0xC16B0, 0x12A170},
     0x8E081A34BD040917ull},
    {12,
     2048,
     1024,
     0,
     "c6866ef76136bce8a4412858bf0ce803b498d1cb",
     {0xA10, 0x5EC60, 0xC2AD0, 0x126E80},
     0xB4AAA0B7C3612CEFull},
    {12,
     2048,
     1024,
     0,
     "fcc7d3a76eb7e25c98bbb34a2155bfd073ed1c4f",
     {0xA10, 0x5D1D0, 0xC07A0, 0x11E980},
     0x8A2C1847995E180Bull},
    {13,
     1024,
     1024,
     0,
     "14e4b79f89fba918fc5553dcf1d230dddb4736c6",
     {0xB30, 0x1DAE0, 0x498E0, 0x7C2A0},
     0xB3C7156DDB7CA146ull},
    {14,
     1024,
     2048,
     0,
     "631c7d89d63b3b15363ce0b838eb48c75ab4fbe0",
     {0x12F0, 0x45390, 0x8BBE0, 0xD40B0},
     0xA961F8E9E2B1AA9Cull},
    {14,
     1024,
     2048,
     0,
     "7d2b98e012b4e128fe60da7aa0ab1a81bca77d03",
     {0x12F0, 0x47810, 0xA3390, 0xF7B70},
     0xDC3A137564D3619Eull},
    {14,
     1024,
     2048,
     0,
     "31d699f7556e69c72c29b2200ffd26128aeb90c9",
     {0x12F0, 0x468A0, 0xA16E0, 0xF8810},
     0xF677E9F68E8B82BDull},
    {14,
     1024,
     2048,
     0,
     "29f0ac0d71cb4cc746546dfc465707f94c02096d",
     {0x12F0, 0x46450, 0x9E5E0, 0xD0060},
     0x93BC68FA83718FF8ull},
    {14,
     1024,
     2048,
     0,
     "9f6a3a07e6858944a65a37b59fb3148070fb0ce1",
     {0x12F0, 0x46640, 0xA1460, 0xCF0F0},
     0xDA201AD26F49A251ull},
    {15,
     2048,
     1024,
     0,
     "0c5b70cef44ab82ef734c756299696e01ec278f7",
     {0x0, 0x40000, 0x100000, 0x180000},
     0xAB0E164CAC7376D3ull},
};

constexpr size_t kSampleBytes = 32;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// Inverse of an odd number modulo 2^64 by Newton's iteration; unsigned wraparound is intended.
// Five steps take the correct low bits from 3 through 6, 12, 24 and 48 to 96, enough for 64. For p
// = 3 the first step gives -21, and 3 * -21 = -63, which is 1 modulo 64.
constexpr uint64_t odd_inverse(uint64_t p) {
    uint64_t x = p; // right in the low 3 bits; each step doubles that
    for (int i = 0; i < 5; ++i) x *= 2 - p * x;
    return x;
}
constexpr uint64_t kFnvPrimeInverse = odd_inverse(kFnvPrime);
static_assert(kFnvPrime * kFnvPrimeInverse == 1);

// Index i means the same artwork in entries and caches. The span does not own its table.
// have_inputs tells a real snapshot from the default one, so the first refresh counts as a change
// even if all values match the defaults.
struct PromptArtState {
    std::span<const PromptArtworkEntry> entries{kGameEntries};
    std::array<PromptArtworkCache, kPromptArtworkEntries> caches;
    PromptInputs inputs;
    bool have_inputs = false;
};

PromptArtState& art() {
    static PromptArtState state;
    return state;
}

// Leaves out generation, which is the result of this comparison: a fresh snapshot still has 0
// there.
bool same_inputs(const PromptInputs& a, const PromptInputs& b) {
    return a.layout_kind == b.layout_kind && a.keyboard == b.keyboard &&
           a.playstation == b.playstation && a.device_layout == b.device_layout &&
           std::memcmp(a.keys, b.keys, sizeof a.keys) == 0 &&
           std::memcmp(a.buttons, b.buttons, sizeof a.buttons) == 0 &&
           a.binding_state == b.binding_state && a.gamepad_map == b.gamepad_map;
}

bool eligible(const PromptArtImage& image) {
    return !image.excluded && !image.render_target;
}

} // namespace

std::span<const PromptArtworkEntry> game_prompt_artwork_entries() {
    return kGameEntries;
}

uint64_t prompt_quick_hash(const uint8_t* texels, size_t size, const uint64_t offsets[4]) {
    uint64_t h = kPromptQuickHashBasis;
    for (int i = 0; i < 4; ++i) {
        // Testing the offset first keeps the subtraction from wrapping. With size 100, offset 68
        // just fits and 69 makes the whole hash 0.
        if (offsets[i] > size || size - offsets[i] < kSampleBytes) return 0;
        for (size_t k = 0; k < kSampleBytes; ++k) h = (h ^ texels[offsets[i] + k]) * kFnvPrime;
    }
    return h;
}

// Builds a full snapshot and adopts it only if it differs, so calling this before every use is
// cheap on the caches: an unchanged generation keeps images and replacements current.
void refresh_prompt_inputs() {
    PromptArtState& s = art();
    PromptInputs now;
    now.layout_kind = layout_kind();
    now.keyboard = now.layout_kind == 0;
    now.playstation = now.layout_kind == 2 || now.layout_kind == 4;
    now.device_layout = device_layout();
    // Values outside 0..4 fold to 1, keeping the range that the header promises.
    if (now.device_layout >= 5) now.device_layout = 1;
    for (int a = 0; a < 27; ++a) now.keys[a] = bound_key(a);
    now.gamepad_map = nx::settings::gamepad_map();
    // The map packs sixteen 4-bit values, lowest action first: with low digits 0x3210, action 2
    // shifts by 8 and reads 2.
    for (int f = 0; f < 16; ++f)
        now.buttons[f] = static_cast<uint32_t>(now.gamepad_map >> (4 * f) & 15);
    now.binding_state = binding_state();
    if (s.have_inputs && same_inputs(now, s.inputs)) return;
    // Carried over from the old snapshot before that is overwritten; the first refresh therefore
    // yields 1.
    now.generation = s.inputs.generation + 1;
    s.inputs = now;
    s.have_inputs = true;
}

const PromptInputs& prompt_inputs() {
    return art().inputs;
}

PromptArtworkCache& prompt_artwork_cache(uint32_t entry) {
    // The remainder keeps the index inside the array, so 26 lands on entry 0 rather than failing.
    return art().caches[entry % kPromptArtworkEntries];
}

const PromptArtworkEntry* prompt_artwork_entry(uint32_t entry) {
    const auto& entries = art().entries;
    return entry < entries.size() ? &entries[entry] : nullptr;
}

// Filters by shape and format, finds candidates by quick hash, confirms one by SHA-1, then
// overwrites the caller's texels in place before they are uploaded. The graphics layer must keep
// the marker and generation set here for later refreshes.
void recognize_prompt_artwork(PromptArtImage& image, uint8_t* texels, size_t size) {
    // Cleared before any early return, so an image that receives other contents loses its old mark
    // and is not refreshed with prompt art.
    image.marker = 0;
    image.generation = 0;
    if (!texels || image.depth != 1 || image.mip_levels != 1 || image.layers != 1 ||
        !eligible(image))
        return;
    if (image.vk_format != kVkFormatBc3Unorm && image.vk_format != kVkFormatBc3Srgb) return;
    // BC3 stores each 4x4 block in 16 bytes, one byte per texel, so 1024x1024 takes 1,048,576
    // bytes. Partial uploads fail this test.
    if (size != size_t{image.width} * image.height) return;

    PromptArtState& s = art();
    // A miss must cost little more than the quick hashes. The hash is a byte
    // chain (FNV-1a) whose step inverts, so each candidate runs as two chains
    // meeting in the middle, forward from the basis over the first two samples
    // and backward from the entry's hash over the last two, and all
    // candidates run in lockstep: the multiplies overlap instead of waiting
    // on one another.
    uint32_t cand[kPromptArtworkEntries];
    const uint8_t* fwd_at[kPromptArtworkEntries][2];
    const uint8_t* bwd_at[kPromptArtworkEntries][2];
    uint64_t fwd[kPromptArtworkEntries], bwd[kPromptArtworkEntries];
    bool hit[kPromptArtworkEntries] = {};
    uint32_t n = 0;
    for (uint32_t e = 0; e < s.entries.size(); ++e) {
        const PromptArtworkEntry& entry = s.entries[e];
        if (entry.width != image.width || entry.height != image.height) continue;
        const uint64_t* off = entry.sample_offsets;
        bool inside = true;
        // The same bounds rule as prompt_quick_hash, applied to all four samples first because the
        // chains below read without checks.
        for (int i = 0; i < 4; ++i) inside &= off[i] <= size && size - off[i] >= kSampleBytes;
        if (!inside) { // the quick hash of such a texture reads as 0
            hit[e] = entry.quick_hash == 0;
            continue;
        }
        cand[n] = e;
        fwd_at[n][0] = texels + off[0];
        fwd_at[n][1] = texels + off[1];
        // The backward chain undoes the hash from its end, so it takes the fourth sample first and
        // then the third.
        bwd_at[n][0] = texels + off[3];
        bwd_at[n][1] = texels + off[2];
        fwd[n] = kPromptQuickHashBasis;
        bwd[n] = entry.quick_hash;
        ++n;
    }
    // Three candidates at a time keep their six chains in registers (a short
    // group repeats its last candidate).
    constexpr uint32_t kGroup = 3;
    // With four candidates the second group starts at 3 and runs candidate 3 in all its lanes.
    // With none the loop is skipped, so n - 1 is never evaluated at zero.
    for (uint32_t g = 0; g < n; g += kGroup) {
        uint64_t f[kGroup], b[kGroup];
        for (uint32_t j = 0; j < kGroup; ++j) {
            f[j] = fwd[std::min(g + j, n - 1)];
            b[j] = bwd[std::min(g + j, n - 1)];
        }
        for (int half = 0; half < 2; ++half) {
            const uint8_t* pf[kGroup];
            const uint8_t* pb[kGroup];
            for (uint32_t j = 0; j < kGroup; ++j) {
                pf[j] = fwd_at[std::min(g + j, n - 1)][half];
                // Points at the sample's last byte, since the backward chain reads it from the end
                // down.
                pb[j] = bwd_at[std::min(g + j, n - 1)][half] + kSampleBytes - 1;
            }
            for (size_t k = 0; k < kSampleBytes; ++k) {
#pragma GCC unroll 3
                for (uint32_t j = 0; j < kGroup; ++j) {
                    f[j] = (f[j] ^ pf[j][k]) * kFnvPrime;
                    // Inverts the forward step h = (h ^ byte) * prime: multiplying by the inverse
                    // removes the prime, then the xor removes the byte. Multiplication binds
                    // tighter than ^ here.
                    b[j] = b[j] * kFnvPrimeInverse ^ *(pb[j] - k);
                }
            }
        }
        // Both values now stand for the hash state after 64 of the 128 bytes. As each step is
        // reversible, they are equal exactly when the full quick hash equals the entry's. The
        // bound on g + j skips the repeated lanes.
        for (uint32_t j = 0; j < kGroup && g + j < n; ++j) hit[cand[g + j]] = f[j] == b[j];
    }

    uint32_t match = 0;
    bool found = false;
    std::string sha1; // only on a quick-hash hit, and once per upload
    for (uint32_t e = 0; e < s.entries.size() && !found; ++e) {
        if (!hit[e]) continue;
        // Several hits share one digest: a texture with artwork 11's quick hash hits five entries
        // but is hashed once. The first entry in table order that matches wins.
        if (sha1.empty()) sha1 = art_digest(texels, size);
        if (sha1 == s.entries[e].sha1) {
            match = e;
            found = true;
        }
    }
    if (!found) return;

    PromptArtworkCache& cache = s.caches[match];
    // Must come before the copy below overwrites the texels, as replacements are composed from
    // this original. Later matches have the same SHA-1, so the first copy serves them all.
    if (cache.source.empty()) cache.source.assign(texels, texels + size);
    // Brings the snapshot up to date before the replacement is requested, so that the generation
    // stored on the image belongs to the inputs used.
    refresh_prompt_inputs();
    const std::vector<uint8_t>& replacement = prompt_artwork_replacement(match);
    // A replacement that could not be made leaves the game's texels.
    if (replacement.size() == size) std::memcpy(texels, replacement.data(), size);
    // Marked even when the game's texels were left in place, so a later change of inputs gives the
    // image another try.
    image.marker = match + 1;
    image.generation = s.inputs.generation;
    if (!cache.logged) {
        cache.logged = true;
        const PromptArtworkEntry& entry = s.entries[match];
        render_log("nvn: PC controller artwork recognized %u (%ux%u)", entry.artwork_id,
                   entry.width, entry.height);
    }
}

// Compares for inequality against a fresh snapshot, so calling it may itself move the generation.
// Unmarked and ineligible images are never stale.
bool prompt_artwork_stale(PromptArtImage& image) {
    if (image.marker == 0 || !eligible(image)) return false;
    refresh_prompt_inputs();
    return image.generation != art().inputs.generation;
}

void refresh_prompt_artwork(PromptArtRecorder& recorder, PromptArtImage& image) {
    if (image.marker == 0 || !eligible(image)) return;
    refresh_prompt_inputs();
    PromptArtState& s = art();
    // The marker test keeps marker - 1 inside the current table, which may be shorter than the one
    // that marked the image.
    if (image.generation == s.inputs.generation || image.marker > s.entries.size()) return;
    const std::vector<uint8_t>& replacement = prompt_artwork_replacement(image.marker - 1);
    // Here and when the upload buffer is full, the image keeps its old generation and contents, so
    // it remains stale and its next use tries again.
    if (replacement.size() != size_t{image.width} * image.height) return;
    uint64_t offset = 0;
    // Vulkan wants the buffer offset of such a copy to be a multiple of the block size, 16 bytes
    // for BC3.
    if (!recorder.upload_data(replacement.data(), replacement.size(), 16, offset)) return;
    // An image already in the transfer layout passes through General first, so that the transition
    // below is a real change of layout.
    if (recorder.current_layout() == kVkLayoutTransferDst)
        recorder.transition_image(kVkLayoutGeneral);
    recorder.transition_image(kVkLayoutTransferDst);
    recorder.copy_buffer_to_image(offset, image.width, image.height);
    // Set only once the copy is recorded; setting it earlier would make a failed attempt look
    // current.
    image.generation = s.inputs.generation;
    recorder.set_contents_uploaded();
    recorder.transition_image(kVkLayoutShaderReadOnly);
}

// The span is kept, not copied, so the caller's table must outlive its use. Entries past the 26th
// are dropped because the caches and the work arrays in recognize_prompt_artwork have that fixed
// size.
void set_prompt_artwork_entries(std::span<const PromptArtworkEntry> entries) {
    PromptArtState& s = art();
    s.entries = entries.empty()
                    ? std::span<const PromptArtworkEntry>(kGameEntries)
                    : entries.first(std::min<size_t>(entries.size(), kPromptArtworkEntries));
    // An index may now mean another artwork, so texels kept under the old table must not be
    // reused.
    for (PromptArtworkCache& c : s.caches) c = PromptArtworkCache{};
    s.inputs = PromptInputs{};
    s.have_inputs = false;
}

} // namespace nx::plat
