// The sample's story movie, played after the picture phase the way the game
// plays one: the story-movie words set, a codec constructed and configured
// with the stream's "avcc" record, the stream's packets (read from the RomFS)
// decoded a few pictures ahead of the one shown, and at each 30 Hz tick the
// next picture converted to B, G, R, A into the storage of a linear 256×144
// RGBA8 texture, once a fence behind the frames queued so far is signalled,
// and offered to the movie interpolation by the player's own function. Every
// present draws that texture 1:1 at x 512..767, y 288..431 over the clear
// colour. Then the codec is released and the words cleared.
#include "guest/guest_codec.h"
#include "guest/guest_functions.h"
#include "guest/sample_ipc.h"
#include "guest/sample_nvn.h"
#include "nx/core/env_switch.h"
#include "nx/core/system_tick.h"
#include "nx/movie/movie_codec.h"
#include "nx/pace/clock.h"
#include "nx/pace/gates.h"
#include "nx/pace/pace.h"

#include "nx/core/console.h"
#include <bit>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

using nx::GuestContext;
using nx::sample::kHeap;
using nx::sample::kQueue;
using nx::sample::kWindow;
using nx::sample::kWindowIndex;
using nx::sample::kWindowTexture;
using nx::sample::Message;
using nx::sample::NvnCaller;
using nx::sample::svc;
namespace fixture = nx::fixture;
namespace movie = nx::movie;

constexpr uint64_t kMovieEntry = 0x7000001800;
// The player's function that hands each converted picture on.
constexpr uint64_t kOfferConvertedFrame = 0x70000f98e0;

// The story-movie player's words the frame pacing reads.
constexpr uint64_t kStoryMoviePointer = 0x7000d063a8;
constexpr uint64_t kStoryMovieState = 0x7000d0637c;

// The movie as the asset script lays it out: its AVCC form at this offset of
// the RomFS, to the RomFS's end.
constexpr uint64_t kRomfsMovieOffset = 0x50000;
constexpr uint32_t kWidth = 256, kHeight = 144;
constexpr uint32_t kStride = 4 * kWidth;

// Guest memory: clear of the frame's (which ends at + 0x844000) and of the
// depth target's (from + 0xA00000).
constexpr uint64_t kBase = kHeap + 0x860000;
constexpr uint64_t kNames = kBase, kNamesSize = 0x1000;
constexpr uint64_t kCommandBuffer = kBase + 0x1000;
constexpr uint64_t kShaderPool = kBase + 0x1100, kDataPool = kBase + 0x1200;
constexpr uint64_t kVertexBuffer = kBase + 0x1300;
constexpr uint64_t kTexturePool = kBase + 0x1400, kSamplerPool = kBase + 0x1500;
constexpr uint64_t kTexture = kBase + 0x1600, kSampler = kBase + 0x1700;
constexpr uint64_t kProgram = kBase + 0x1800;
constexpr uint64_t kBuilder = kBase + 0x2000;
constexpr uint64_t kStates = kBase + 0x2800;
constexpr uint64_t kScratch = kBase + 0x3000;
constexpr uint64_t kControls = kBase + 0x4000; // two control sections, 0x1000 apart
constexpr uint64_t kControlMemory = kBase + 0x6000, kControlMemorySize = 0x4000;
// The player's records, in the game's layouts.
constexpr uint64_t kPlayer = kBase + 0xA000;      // width at 1464, height at 1468
constexpr uint64_t kStream = kBase + 0xA800;      // frame number 0, rate 24 over 32
constexpr uint64_t kFrameRecord = kBase + 0xA900; // pixels 0, stride 12
// The codec object, its events and their sinks, its format, the record's
// buffer and the words the codec's entries answer into.
constexpr uint64_t kCodec = kBase + 0xB000;
constexpr uint64_t kEvents = kBase + 0xB100, kSinks = kBase + 0xB200;
constexpr uint64_t kFormat = kBase + 0xB400, kRecordBuffer = kBase + 0xBA00;
constexpr uint64_t kOutputFormat = kBase + 0xC000;
constexpr uint64_t kWords = kBase + 0xC800;
// The fence the player waits on before it rewrites the texture.
constexpr uint64_t kSync = kBase + 0xD000;
constexpr uint64_t kShaderMemory = kBase + 0x10000, kShaderMemorySize = 0x1000;
constexpr uint64_t kDataMemory = kBase + 0x20000, kDataMemorySize = 0x40000;
constexpr uint64_t kVerticesAt = 0x0, kTexturePoolAt = 0x1000, kSamplerPoolAt = 0x2000;
constexpr uint64_t kCommandMemoryAt = 0x8000, kCommandMemorySize = 0x8000;
constexpr uint64_t kTextureStorageAt = 0x10000; // 147,456 bytes
// Decoded pictures waiting to be shown: the one on screen and those ahead.
constexpr uint32_t kPictureSlots = 4;
constexpr uint64_t kPictureSlotSize = 0x12000; // room for padded rows too
constexpr uint64_t kPictures = kBase + 0x60000;
// The stream, to the depth target's storage.
constexpr uint64_t kStreamBytes = kBase + 0xB0000;
constexpr uint64_t kStreamCapacity = kHeap + 0xA00000 - kStreamBytes;
static_assert(kPictures + kPictureSlots * kPictureSlotSize <= kStreamBytes);
static_assert(kDataMemory + kDataMemorySize <= kPictures);

constexpr uint32_t kTextureId = 1, kSamplerId = 1;
constexpr uint32_t kFormatRg32f = 22, kFormatRgba8 = 37;
constexpr uint32_t kClampToEdge = 7;
constexpr uint32_t kTriangles = 4, kFragmentStage = 1, kGraphicsStages = 0x1F;
// Pictures decoded before the first is shown, and ahead of the one shown.
constexpr uint32_t kDecodeAhead = 2;

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// switch NX_SAMPLE_MOVIE [off]: Present: the built-in sample plays its story movie after the
// picture phase.
bool movie_asked() {
    static const bool on = nx::env::present("NX_SAMPLE_MOVIE");
    return on;
}

// switch NX_SAMPLE_MOVIE_PAUSE [0]: N, a decimal number up to 144: the built-in sample's movie
// sleeps 1 ms after every N rows it converts (0: never), so that a frame reading the texture while
// a picture goes in would show it torn; read once.
uint32_t rows_between_pauses() {
    static const uint32_t rows =
        static_cast<uint32_t>(nx::env::decimal("NX_SAMPLE_MOVIE_PAUSE", 0, 0, 144));
    return rows;
}

// The player's function: the converted picture of the stream record's frame.
void offer_converted_frame(GuestContext* ctx) {
    nx::pace::offer_movie_frame_for_interpolation(reinterpret_cast<const void*>(ctx->x[0]),
                                                  reinterpret_cast<const void*>(ctx->x[1]),
                                                  reinterpret_cast<const void*>(ctx->x[2]));
    ctx->x[0] = 0;
}

// The RomFS's bytes from the movie's offset into the stream area; their count,
// 0 on a failure.
uint64_t read_movie_stream(GuestContext* ctx) {
    constexpr uint32_t kConnectToNamedPort = 0x1F;
    ctx->sp -= 16;
    std::memcpy(&at<char>(ctx->sp), "sm:\0\0\0\0\0\0\0\0\0", 12);
    ctx->x[1] = ctx->sp;
    const uint64_t connected = svc(ctx, kConnectToNamedPort);
    ctx->sp += 16;
    if (connected != 0) return 0;
    const uint32_t sm = static_cast<uint32_t>(ctx->x[1]);
    uint64_t name = 0;
    std::memcpy(&name, "fsp-srv", 7);
    Message get_service(ctx);
    if (get_service.u64(name).send(ctx, 1, sm) != 0) return 0;
    const uint32_t fsp = get_service.word(3);
    if (Message(ctx, 5).send(ctx, 0, fsp) != 0) return 0;
    Message open(ctx);
    if (open.domain(1).send(ctx, 200, fsp) != 0 || open.word(12) == 0) return 0;
    const uint32_t storage = open.word(12);
    Message size(ctx);
    if (size.domain(storage).send(ctx, 4, fsp) != 0) return 0;
    const uint64_t romfs = size.word(12) | uint64_t{size.word(13)} << 32;
    if (romfs <= kRomfsMovieOffset || romfs - kRomfsMovieOffset > kStreamCapacity) return 0;
    const uint64_t length = romfs - kRomfsMovieOffset;
    // In pieces the size the game reads its files in.
    for (uint64_t done = 0; done < length;) {
        const uint64_t piece = length - done < 0x10000 ? length - done : 0x10000;
        Message read(ctx);
        read.domain(storage)
            .buffer_b(kStreamBytes + done, piece)
            .u64(kRomfsMovieOffset + done)
            .u64(piece);
        if (read.send(ctx, 0, fsp) != 0) return 0;
        done += piece;
    }
    return length;
}

uint32_t u32_at(uint64_t address) {
    uint32_t v;
    std::memcpy(&v, &at<uint8_t>(address), 4);
    return v;
}

// The stream in its AVCC form: "AVCC", the record's length and the record,
// the sample count, then each sample's length and bytes (lengths little-endian).
struct Stream {
    uint64_t record = 0, record_length = 0;
    uint32_t samples = 0;
    uint64_t next = 0, end = 0; // the next sample's length word, the stream's end
    uint32_t taken = 0;

    bool parse(uint64_t base, uint64_t length) {
        end = base + length;
        if (length < 12 || std::memcmp(&at<char>(base), "AVCC", 4) != 0) return false;
        record_length = u32_at(base + 4);
        if (record_length > length - 12) return false;
        record = base + 8;
        samples = u32_at(record + record_length);
        next = record + record_length + 4;
        return samples != 0;
    }
    // The next sample's address and length; false at the end or on a fault.
    bool take(uint64_t* address, uint32_t* length) {
        if (taken == samples || end - next < 4) return false;
        *length = u32_at(next);
        if (*length > end - next - 4) return false;
        *address = next + 4;
        next += 4 + *length;
        ++taken;
        return true;
    }
};

struct Player {
    Player(NvnCaller& caller, GuestContext* context) : c(caller), ctx(context) {}
    NvnCaller& c;
    GuestContext* ctx;
    uint64_t failures = 0;
    uint64_t shader_gpu = 0, data_gpu = 0;
    Stream stream;
    uint32_t decoded = 0, shown = 0;
    bool end_queued = false, end_seen = false;
    uint32_t call_step = 0;

    void expect(bool ok) { failures += ok ? 0 : 1; }
    void expect_one(const char* name, std::initializer_list<uint64_t> x) {
        expect(c.call(name, x) == 1);
    }

    // ---- The codec, through its guest entries --------------------------------------------

    uint64_t codec_call(uint64_t target, std::initializer_list<uint64_t> x) {
        uint32_t k = 0;
        for (uint64_t v : x) ctx->x[k++] = v;
        fixture::call_indirect(ctx, target, kMovieEntry + 0x100 + 4 * (call_step++ % 32));
        return ctx->x[0];
    }
    uint32_t entry(uint32_t k, std::initializer_list<uint64_t> x) {
        uint64_t args[8] = {kCodec};
        uint32_t n = 1;
        for (uint64_t v : x) args[n++] = v;
        for (uint32_t i = 0; i < n; ++i) ctx->x[i] = args[i];
        fixture::call_indirect(ctx, movie::kCodecEntryFirst + 32ull * k,
                               kMovieEntry + 0x100 + 4 * (call_step++ % 32));
        return static_cast<uint32_t>(ctx->x[0]);
    }
    enum : uint32_t {
        kConfigure = 0,
        kSetEventSinks = 1,
        kStart = 2,
        kQueueInput = 6,
        kReleaseOutput = 7,
        kDequeueOutput = 9,
        kDequeueInput = 12,
        kGetInputBuffer = 13,
        kGetOutputBufferAndFormat = 15,
    };

    bool open_codec() {
        std::memset(&at<uint8_t>(kCodec), 0, 64);
        codec_call(movie::kCodecConstruct, {kCodec, 1, 4, 1, 7});
        auto* format = &at<fixture::GuestMediaFormat>(kFormat);
        *format = {};
        fixture::format_set_text(format, "mime", "video/avc");
        fixture::format_set_int(format, "width", kWidth);
        fixture::format_set_int(format, "height", kHeight);
        fixture::format_set_int(format, "max-input-size", 0);
        auto* record = &at<fixture::GuestBuffer>(kRecordBuffer);
        *record = {stream.record, 0, stream.record_length, stream.record_length};
        fixture::format_set_buffer(format, "avcc", record);
        if (entry(kConfigure, {kFormat}) != 0) return false;
        for (uint32_t i = 0; i < 4; ++i) {
            at<fixture::GuestEvent>(kEvents + 8 * i) = {};
            at<uint64_t>(kSinks + 8 * i) = kEvents + 8 * i;
        }
        entry(kSetEventSinks, {kSinks});
        return entry(kStart, {}) == 0;
    }

    // Queues the next sample, or the end of the stream after the last; false
    // when no input is free or nothing is left to queue.
    bool feed_one() {
        if (end_queued) return false;
        const uint64_t index = kWords, further = kWords + 8;
        if (entry(kDequeueInput, {index, further}) != 0) return false;
        const uint32_t slot = at<uint32_t>(index);
        auto* buffer = &at<fixture::GuestBuffer>(kWords + 0x20);
        *buffer = {};
        entry(kGetInputBuffer, {slot, kWords + 0x20});
        uint64_t sample = 0;
        uint32_t length = 0;
        uint32_t flags = 0;
        const int64_t time = int64_t{stream.taken} * 33333;
        if (!stream.take(&sample, &length)) {
            length = 0;
            flags = movie::kEndOfStreamFlag;
            end_queued = true;
        } else if (length > buffer->capacity) {
            ++failures;
            length = 0;
            flags = movie::kEndOfStreamFlag;
            end_queued = true;
        }
        if (length) std::memcpy(&at<uint8_t>(buffer->base), &at<uint8_t>(sample), length);
        if (entry(kQueueInput, {slot, 0, length, static_cast<uint64_t>(time), flags}) != 0)
            ++failures;
        return true;
    }

    uint64_t picture_slot(uint32_t picture) const {
        return kPictures + (picture % kPictureSlots) * kPictureSlotSize;
    }

    int32_t format_int(const char* key) {
        const fixture::GuestFormatEntry* e =
            fixture::format_find(&at<fixture::GuestMediaFormat>(kOutputFormat), key);
        return e && e->kind == 1 ? e->value : -1;
    }

    // Takes ready pictures while a slot is free for them; false when none came.
    bool take_one() {
        if (end_seen || decoded - shown >= kPictureSlots) return false;
        const uint64_t index = kWords + 0x40, time = kWords + 0x48, flags = kWords + 0x50,
                       still = kWords + 0x58;
        if (entry(kDequeueOutput, {index, time, flags, still}) != 0) return false;
        const uint32_t slot = at<uint32_t>(index);
        if (at<uint32_t>(flags) & movie::kEndOfStreamFlag) {
            end_seen = true;
        } else {
            at<fixture::GuestMediaFormat>(kOutputFormat) = {};
            auto* buffer = &at<fixture::GuestBuffer>(kWords + 0x80);
            *buffer = {picture_slot(decoded), 0, 0, kPictureSlotSize};
            const bool copied =
                entry(kGetOutputBufferAndFormat, {slot, kWords + 0x80, kOutputFormat}) == 0;
            // Packed into the slot's start, as the conversion reads it.
            const int32_t width = format_int("width"), uv = format_int("nv12-uv-offset");
            if (!copied || width < int32_t{kWidth} || uv < width * int32_t{kHeight} ||
                format_int("crop-width") != int32_t{kWidth} ||
                format_int("crop-height") != int32_t{kHeight}) {
                ++failures;
            } else {
                const uint64_t base = picture_slot(decoded);
                for (uint32_t y = 0; y < kHeight; ++y)
                    std::memmove(&at<uint8_t>(base + uint64_t{y} * kWidth),
                                 &at<uint8_t>(base + uint64_t{y} * width), kWidth);
                const uint64_t chroma = base + uint64_t{kWidth} * kHeight;
                for (uint32_t y = 0; y < kHeight / 2; ++y)
                    std::memmove(&at<uint8_t>(chroma + uint64_t{y} * kWidth),
                                 &at<uint8_t>(base + uv + uint64_t{y} * width), kWidth);
                ++decoded;
            }
        }
        if (entry(kReleaseOutput, {slot}) != 0) ++failures;
        return true;
    }

    // Decodes until `wanted` pictures are out (or the stream has ended).
    void decode_until(uint32_t wanted) {
        for (int idle = 0; decoded < wanted && !end_seen && idle < 2000;) {
            const bool took = take_one();
            const bool fed = !took && feed_one();
            if (took || fed) {
                idle = 0;
            } else {
                // The worker decodes on its own thread; give it a moment.
                ++idle;
                Sleep(1);
            }
        }
    }

    // ---- The picture -------------------------------------------------------------------

    // The game's conversion of a decoded picture: BT.601 in integers, B, G, R,
    // A per pixel.
    static void convert(uint64_t nv12, uint64_t bgra) {
        const uint8_t* luma = &at<uint8_t>(nv12);
        const uint8_t* chroma = luma + uint64_t{kWidth} * kHeight;
        uint8_t* out = &at<uint8_t>(bgra);
        auto clamp = [](int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
        const uint32_t pause = rows_between_pauses();
        for (uint32_t y = 0; y < kHeight; ++y) {
            if (pause != 0 && y != 0 && y % pause == 0) Sleep(1);
            for (uint32_t x = 0; x < kWidth; ++x) {
                const uint8_t* uv = chroma + uint64_t{y / 2} * kWidth + (x & ~1u);
                const int32_t u = uv[0], v = uv[1];
                const int32_t l = 298 * luma[uint64_t{y} * kWidth + x];
                uint8_t* p = out + uint64_t{y} * kStride + 4 * x;
                p[0] = clamp((l + 516 * u - 70688) >> 8);
                p[1] = clamp((l - 100 * u - 208 * v + 34784) >> 8);
                p[2] = clamp((l + 409 * v - 56992) >> 8);
                p[3] = 255;
            }
        }
    }

    // Shows picture `n`: converted into the texture, then offered.
    void show(uint32_t n) {
        convert(picture_slot(n), kDataMemory + kTextureStorageAt);
        at<uint32_t>(kStream) = n;
        codec_call(kOfferConvertedFrame, {kPlayer, kStream, kFrameRecord});
    }

    // ---- The draw -----------------------------------------------------------------------

    void make_pool(uint64_t pool, uint64_t memory, uint64_t size, uint64_t& gpu) {
        std::memset(&at<uint8_t>(kBuilder), 0, 64);
        at<uint64_t>(kBuilder + 16) = memory;
        at<uint64_t>(kBuilder + 24) = size;
        at<uint32_t>(kBuilder + 32) = 0x9; // CPU uncached, GPU cached
        expect_one("nvnMemoryPoolInitialize", {pool, kBuilder});
        gpu = c.call("nvnMemoryPoolGetBufferAddress", {pool});
    }

    // The vertex shader the picture uses and the movie's fragment shader, each
    // as the asset script writes its code (its SPIR-V filed under the code's
    // key), with its control section.
    void write_shader(uint32_t i, const char* shader) {
        constexpr uint32_t kCodeSize = 0x100, kConstantData = 16, kControlSize = 2176;
        const uint64_t code = kShaderMemory + kCodeSize * i, control = kControls + 0x1000 * i;
        std::memset(&at<uint8_t>(code), 0, kCodeSize);
        const std::string_view marker = "VORELIN SAMPLE SHADER ";
        std::memcpy(&at<char>(code), marker.data(), marker.size());
        std::memcpy(&at<char>(code + marker.size()), shader, std::strlen(shader));
        for (uint32_t k = 0; k < kConstantData; ++k)
            at<uint8_t>(code + kCodeSize - kConstantData + k) = uint8_t(k);
        std::memset(&at<uint8_t>(control), 0, kControlSize);
        at<uint32_t>(control) = 0x98761234;
        at<uint32_t>(control + 0x6FC) = kConstantData;
        at<uint32_t>(control + 0x700) = kCodeSize - kConstantData;
        at<uint32_t>(control + 0x704) = kCodeSize;
        at<uint64_t>(kScratch + 0x200 + 16 * i) = shader_gpu + kCodeSize * i;
        at<uint64_t>(kScratch + 0x208 + 16 * i) = control;
    }

    void texture_builder(uint32_t width, uint32_t height, uint32_t format, uint32_t stride) {
        std::memset(&at<uint8_t>(kBuilder), 0, 104);
        at<uint64_t>(kBuilder + 16) = kDataPool;
        at<uint64_t>(kBuilder + 24) = kTextureStorageAt;
        at<uint32_t>(kBuilder + 36) = 1; // 2D
        at<uint32_t>(kBuilder + 40) = width;
        at<uint32_t>(kBuilder + 44) = height;
        at<uint32_t>(kBuilder + 48) = 1;
        at<uint32_t>(kBuilder + 52) = 1;
        at<uint32_t>(kBuilder + 56) = format;
        at<uint32_t>(kBuilder + 60) = 1;
        for (uint32_t i = 0; i < 4; ++i) at<uint32_t>(kBuilder + 64 + 4 * i) = 2 + i;
        at<uint32_t>(kBuilder + 100) = stride; // linear, as the CPU writes it
    }

    // Pools, texture, sampler and program; answers the texture handle.
    uint64_t make_objects() {
        make_pool(kShaderPool, kShaderMemory, kShaderMemorySize, shader_gpu);
        make_pool(kDataPool, kDataMemory, kDataMemorySize, data_gpu);
        // The rectangle x 512..767, y 288..431 of 1280 × 720 as two
        // triangles, clip-space y up, texel (0,0) at the top left.
        struct Vertex {
            float x, y, u, v;
        };
        const Vertex tl{-0.2f, 0.2f, 0, 0}, tr{0.2f, 0.2f, 1, 0}, bl{-0.2f, -0.2f, 0, 1},
            br{0.2f, -0.2f, 1, 1};
        const Vertex vertices[6] = {tl, tr, bl, bl, tr, br};
        std::memset(&at<uint8_t>(kBuilder), 0, 64);
        at<uint64_t>(kBuilder + 16) = kDataPool;
        at<uint64_t>(kBuilder + 24) = kVerticesAt;
        at<uint64_t>(kBuilder + 32) = sizeof vertices;
        expect_one("nvnBufferInitialize", {kVertexBuffer, kBuilder});
        const uint64_t cpu = c.call("nvnBufferMap", {kVertexBuffer});
        expect(cpu == kDataMemory + kVerticesAt);
        if (cpu == kDataMemory + kVerticesAt)
            std::memcpy(&at<uint8_t>(cpu), vertices, sizeof vertices);

        expect_one("nvnTexturePoolInitialize", {kTexturePool, kDataPool, kTexturePoolAt, 16});
        expect_one("nvnSamplerPoolInitialize", {kSamplerPool, kDataPool, kSamplerPoolAt, 16});
        // Black until the first picture arrives.
        std::memset(&at<uint8_t>(kDataMemory + kTextureStorageAt), 0, uint64_t{kStride} * kHeight);
        texture_builder(kWidth, kHeight, kFormatRgba8, kStride);
        expect_one("nvnTextureInitialize", {kTexture, kBuilder});
        std::memset(&at<uint8_t>(kBuilder), 0, 104);
        for (uint32_t i = 0; i < 3; ++i) at<uint32_t>(kBuilder + 16 + 4 * i) = kClampToEdge;
        at<float>(kBuilder + 32) = 1000.0f;
        at<float>(kBuilder + 64) = 1.0f;
        expect_one("nvnSamplerInitialize", {kSampler, kBuilder});
        c.call("nvnTexturePoolRegisterTexture", {kTexturePool, kTextureId, kTexture, 0});
        c.call("nvnSamplerPoolRegisterSampler", {kSamplerPool, kSamplerId, kSampler});

        write_shader(0, "picture.vert");
        write_shader(1, "movie.frag");
        expect_one("nvnProgramInitialize", {kProgram, 0});
        expect(c.call("nvnProgramSetShaders", {kProgram, 2, kScratch + 0x200}) == 1);
        return c.call("nvnDeviceGetTextureHandle", {0, kTextureId, kSamplerId});
    }

    // The movie's frame: the window texture cleared to the clear colour and
    // the texture drawn over it.
    uint64_t record_frame(uint64_t handle) {
        expect_one("nvnCommandBufferInitialize", {kCommandBuffer, 0});
        c.call("nvnCommandBufferAddCommandMemory",
               {kCommandBuffer, kDataPool, kCommandMemoryAt, kCommandMemorySize});
        c.call("nvnCommandBufferAddControlMemory",
               {kCommandBuffer, kControlMemory, kControlMemorySize});
        c.call("nvnCommandBufferBeginRecording", {kCommandBuffer});
        at<uint64_t>(kScratch) = kWindowTexture;
        c.call("nvnCommandBufferSetRenderTargets", {kCommandBuffer, 1, kScratch, 0, 0, 0});
        c.call("nvnCommandBufferSetViewport", {kCommandBuffer, 0, 0, 1280, 720});
        c.call("nvnCommandBufferSetScissor", {kCommandBuffer, 0, 0, 1280, 720});
        const float clear[4] = {64 / 255.0f, 128 / 255.0f, 192 / 255.0f, 1.0f};
        std::memcpy(&at<float>(kScratch + 0x10), clear, sizeof clear);
        c.call("nvnCommandBufferClearColor", {kCommandBuffer, 0, kScratch + 0x10, 0xF});
        c.call("nvnCommandBufferSetTexturePool", {kCommandBuffer, kTexturePool});
        c.call("nvnCommandBufferSetSamplerPool", {kCommandBuffer, kSamplerPool});
        c.call("nvnCommandBufferBindProgram", {kCommandBuffer, kProgram, kGraphicsStages});
        at<uint32_t>(kStates) = kFormatRg32f << 21;
        at<uint32_t>(kStates + 4) = kFormatRg32f << 21 | 8u << 7;
        at<uint32_t>(kStates + 0x10) = 16;
        at<uint32_t>(kStates + 0x14) = 0;
        c.call("nvnCommandBufferBindVertexAttribState", {kCommandBuffer, 2, kStates});
        c.call("nvnCommandBufferBindVertexStreamState", {kCommandBuffer, 1, kStates + 0x10});
        c.call("nvnCommandBufferBindVertexBuffer",
               {kCommandBuffer, 0, data_gpu + kVerticesAt, 6 * 16});
        c.call("nvnCommandBufferBindTexture", {kCommandBuffer, kFragmentStage, 0, handle});
        // No blending, every channel, no depth test, no culling, filled.
        const uint64_t colour = kStates + 0x20, channels = kStates + 0x28, blend = kStates + 0x30,
                       depth = kStates + 0x38, polygon = kStates + 0x40;
        at<uint64_t>(colour) = 0;
        at<uint64_t>(channels) = 0xF;
        at<uint64_t>(blend) = 0;
        at<uint64_t>(depth) = 0;
        at<uint64_t>(polygon) = 2u << 3;
        c.call("nvnCommandBufferBindColorState", {kCommandBuffer, colour});
        c.call("nvnCommandBufferBindChannelMaskState", {kCommandBuffer, channels});
        c.call("nvnCommandBufferBindBlendState", {kCommandBuffer, blend});
        c.call("nvnCommandBufferBindDepthStencilState", {kCommandBuffer, depth});
        c.call("nvnCommandBufferBindPolygonState", {kCommandBuffer, polygon});
        c.call("nvnCommandBufferDrawArrays", {kCommandBuffer, kTriangles, 0, 6});
        return c.call("nvnCommandBufferEndRecording", {kCommandBuffer});
    }

    void write_records() {
        std::memset(&at<uint8_t>(kPlayer), 0, 1472);
        at<uint32_t>(kPlayer + 1464) = kWidth;
        at<uint32_t>(kPlayer + 1468) = kHeight;
        std::memset(&at<uint8_t>(kStream), 0, 40);
        at<uint32_t>(kStream + 24) = 30000;
        at<uint32_t>(kStream + 32) = 1000;
        std::memset(&at<uint8_t>(kFrameRecord), 0, 16);
        at<uint64_t>(kFrameRecord) = kDataMemory + kTextureStorageAt;
        at<uint32_t>(kFrameRecord + 12) = kStride;
    }
};

// X0 out: the failures (0 when the movie is not asked for).
void movie_entry(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    if (!movie_asked()) {
        ctx->x[0] = 0;
        return;
    }
    NvnCaller c(ctx, kNames, kNamesSize, kMovieEntry);
    Player p(c, ctx);
    const uint64_t length = read_movie_stream(ctx);
    if (length == 0 || !p.stream.parse(kStreamBytes, length) || !c.ready()) {
        nx::print(stdout, "Sample movie: no stream in the RomFS\n");
        std::fflush(stdout);
        ctx->x[30] = saved_lr;
        ctx->x[0] = 1;
        return;
    }
    const uint64_t handle = p.make_objects();
    const uint64_t list = p.record_frame(handle);
    p.expect(list != 0 && list != ~uint64_t{0});
    p.write_records();

    at<uint64_t>(kStoryMoviePointer) = kPlayer;
    at<uint32_t>(kStoryMovieState) = 0;
    if (!p.open_codec()) ++p.failures;

    const uint64_t submit = c.proc("nvnQueueSubmitCommands");
    const uint64_t acquire = c.proc("nvnWindowAcquireTexture");
    const uint64_t present = c.proc("nvnQueuePresentTexture");
    const uint64_t fence = c.proc("nvnQueueFenceSync");
    const uint64_t flush = c.proc("nvnQueueFlush");
    const uint64_t wait = c.proc("nvnSyncWait");
    p.expect_one("nvnSyncInitialize", {kSync, 0});
    p.decode_until(1 + kDecodeAhead);
    bool showing = false;
    uint64_t presents = 0;
    uint64_t last = nx::read_system_tick();
    // Every picture is shown for one tick; the last one's tick ends the movie.
    while (p.failures == 0) {
        const uint64_t now = nx::read_system_tick();
        const int64_t thousandths = static_cast<int64_t>(now - last) / 1000;
        last = now;
        const uint32_t dt_bits =
            std::bit_cast<uint32_t>(static_cast<float>(thousandths) / 19200.0f);
        at<uint32_t>(nx::pace::kGameFrameTime) = dt_bits;
        nx::pace::accumulate_frame_time(dt_bits);
        if (nx::pace::tick_due() != 0 || !showing) {
            if (showing) ++p.shown;
            if (p.shown == p.decoded) break; // the stream has ended
            // The frames queued so far read the texture's storage when the
            // queue gets to them, which may be well after their submit: the
            // next picture goes in only once they are done, or one of them
            // would show it half written.
            c.call_at(fence, {kQueue, kSync, 0, 0});
            c.call_at(flush, {kQueue});
            constexpr uint64_t kSignalled = 1; // already, or while waiting
            p.expect(c.call_at(wait, {kSync, ~uint64_t{0}}) <= kSignalled);
            p.show(p.shown);
            showing = true;
            p.decode_until(p.shown + 1 + kDecodeAhead);
        }
        at<uint64_t>(kScratch + 0x100) = list;
        c.call_at(submit, {kQueue, 1, kScratch + 0x100});
        at<int32_t>(kWindowIndex) = -1;
        c.call_at(acquire, {kWindow, 0, kWindowIndex});
        c.call_at(present, {kQueue, kWindow, static_cast<uint64_t>(at<int32_t>(kWindowIndex))});
        ++presents;
    }
    if (!p.end_seen) ++p.failures;
    c.call("nvnSyncFinalize", {kSync});

    p.codec_call(nx::movie::kCodecRelease, {kCodec});
    at<uint64_t>(kStoryMoviePointer) = 0;
    at<uint32_t>(kStoryMovieState) = 0;
    nx::print(stdout, "Sample movie: %u pictures shown, %llu presents, end of stream %d\n", p.shown,
              static_cast<unsigned long long>(presents), p.end_seen ? 1 : 0);
    std::fflush(stdout);
    ctx->x[30] = saved_lr;
    ctx->x[0] = p.failures;
}

const nx::fixture::GuestFunctions movie_functions{{kMovieEntry, &movie_entry},
                                                  {kOfferConvertedFrame, &offer_converted_frame}};

} // namespace
