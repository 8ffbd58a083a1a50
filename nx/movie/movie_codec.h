// The host record behind one of the game's H.264 decoder objects, and the
// calls the shim and the codec's worker share over it. The shim answers the
// game's codec calls on guest threads; the worker owns the decoder and runs
// only while a caller waits for the command it posted.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/movie/frame_info.h"

#include <windows.h>

#include <cstdint>

namespace nx::movie {

struct H264Decoder;

// The game's codec object: word 0 the class's table, word 1 the
// implementation, all ones while the host serves it.
inline constexpr uint64_t kCodecVtable = 0x7004dc8308;
inline constexpr uint64_t kHostServed = ~0ull;

// Guest addresses of the codec's functions and of the accessors the shim uses.
inline constexpr uint64_t kCodecConstruct = 0x7004820db0;
inline constexpr uint64_t kCodecRelease = 0x7004820e30;
inline constexpr uint64_t kCodecReleaseDeleting = 0x7004820e80;
inline constexpr uint64_t kCodecEntryFirst = 0x7004820ed0; // entry k at + 32 k, k = 0..16
inline constexpr uint32_t kCodecEntryCount = 17;

inline constexpr uint64_t kFormatGetText = 0x7004823f90;
inline constexpr uint64_t kFormatGetInt = 0x7004823ea0;
inline constexpr uint64_t kFormatGetBuffer = 0x7004823fa0;
inline constexpr uint64_t kFormatSetText = 0x7004823f50;
inline constexpr uint64_t kFormatSetRect = 0x7004823f70;
inline constexpr uint64_t kFormatSetInt = 0x7004823e90;
inline constexpr uint64_t kBufferSetRange = 0x7004823b30;
inline constexpr uint64_t kBufferBase = 0x7004823b40;
inline constexpr uint64_t kBufferData = 0x7004823b50;
inline constexpr uint64_t kBufferCapacity = 0x7004823b60;
inline constexpr uint64_t kBufferSize = 0x7004823b70;
inline constexpr uint64_t kBufferWrap = 0x7004823c40;
inline constexpr uint64_t kSignalEvent = 0x700532e770;

// The game's result codes.
inline constexpr uint32_t kCodecOk = 0;
inline constexpr uint32_t kCodecFailed = 0x1000;
inline constexpr uint32_t kCodecRejected = 0x2001;
inline constexpr uint32_t kCodecNotConfigured = 0x2002;
inline constexpr uint32_t kCodecNullArgument = 0x100b;
inline constexpr uint32_t kCodecNoOutput = 0x100e;
inline constexpr uint32_t kCodecNoInput = 0x1011;

// Event bits, in the order of the four guest event sinks.
inline constexpr uint32_t kEventInput = 1;
inline constexpr uint32_t kEventOutput = 2;
inline constexpr uint32_t kEventFormat = 4;
inline constexpr uint32_t kEventError = 8;

inline constexpr uint32_t kEndOfStreamFlag = 4;
inline constexpr uint32_t kInputSlots = 4;
inline constexpr uint32_t kOutputSlots = 8;
inline constexpr uint32_t kParameterSetCapacity = 4096;

enum CodecCommand : uint32_t {
    kCommandIdle = 0,
    kCommandInitialise = 1,
    kCommandDecode = 2,
    kCommandFlush = 3,
    kCommandStop = 4,
    kCommandExit = 5,
};

struct InputSlot {
    uint32_t state; // 0 free, 1 handed to the game, 2 queued
    uint32_t offset;
    uint32_t size;
    uint32_t flags;
    int64_t time; // microseconds
};

struct OutputSlot {
    uint32_t state; // 0 free, 1 handed to the game, 2 ready
    FrameInfo frame;
    uint8_t* buffer;
    uint64_t capacity;
    uint32_t flags; // 0 picture, 4 end of stream
};

struct CodecFlags {
    uint8_t trace;
    uint8_t decoder_ready;
    uint8_t started;
    uint8_t receive_first;
    uint8_t end_queued;
    uint8_t end_reached;
    uint8_t prefix_parameter_sets;
    uint8_t output_format_known;
};

struct MovieCodec {
    MovieCodec* next;
    uint64_t guest_object;
    uint64_t event_sinks[4];
    HANDLE worker;
    SRWLOCK lock;
    CONDITION_VARIABLE posted;
    CONDITION_VARIABLE done;
    uint32_t command;
    H264Decoder* decoder;
    InputSlot inputs[kInputSlots];
    OutputSlot outputs[kOutputSlots];
    uint32_t pending[kInputSlots];
    uint32_t ready[kOutputSlots];
    uint32_t pending_count;
    uint32_t ready_count;
    uint32_t events;
    uint32_t input_size;
    uint32_t width;
    uint32_t height;
    uint32_t error;
    uint8_t* input_memory;
    uint8_t* assembly;
    uint64_t assembly_capacity;
    uint64_t parameter_set_length;
    uint8_t parameter_sets[kParameterSetCapacity];
    uint32_t nal_length_size;
    FrameInfo current_output;
    uint32_t call_counter;
    uint32_t packet_counter;
    uint32_t output_counter;
    uint64_t interpolation_generation;
    uint64_t decoded_frames;
    CodecFlags flags;
};

// Posts a command under the record's lock and returns once the worker has
// carried it out.
void codec_post_command(MovieCodec* codec, uint32_t command);

// The worker thread's routine (its parameter is the record); 0 after exit.
DWORD WINAPI codec_worker(void* record);

// Writes an output format describing `frame` into the guest format.
void codec_output_format(const GuestContext* ctx, uint64_t format, const FrameInfo& frame);

// Copies an output slot's picture into a guest buffer; a status.
uint32_t codec_copy_output(const GuestContext* ctx, const OutputSlot& slot, uint64_t buffer);

// Parses an AVC decoder configuration record into the codec's parameter sets
// (start-code form) and NAL length size; false on any fault.
bool codec_parse_configuration(MovieCodec* codec, const uint8_t* record, uint64_t size);

// Turns the packet into what the decoder takes: start-code form with the
// parameter sets in front when `prefix` is non-zero. *out points either at
// the packet itself or at the codec's assembly buffer; false on a fault.
bool codec_assemble_packet(MovieCodec* codec, const uint8_t* packet, uint32_t length,
                           uint64_t prefix, const uint8_t** out, uint64_t* out_length);

// True when the packet starts with a start code (two or more zeros, then 1).
bool codec_is_start_code_form(const uint8_t* packet, uint32_t length);

} // namespace nx::movie
