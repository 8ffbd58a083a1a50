// movieprobe: drives nx/movie from the command line. A probe prints what the
// code answers and asserts nothing; see --help for the commands.
#include "nx/core/dispatch.h"
#include "nx/movie/codec_dispatch_hook.h"
#include "nx/movie/fmv_interpolation.h"
#include "nx/movie/fmv_recorder.h"
#include "nx/movie/frame_match.h"
#include "nx/movie/h264_decoder.h"
#include "nx/movie/interpolation_backend.h"
#include "nx/movie/movie_codec.h"
#include "nx/movie/nv12_bgra.h"
#include "tools/movieprobe/access_units.h"
#include "tools/movieprobe/codec_calls.h"

#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Also printed, with status 2, when h264, decode, configure or assemble get arguments they can't
// use; the other commands print a single error line instead.
const char kHelp[] =
    "usage: movieprobe COMMAND ARGS...\n"
    "\n"
    "  h264 ANNEXB OUT.nv12 [WIDTHxHEIGHT]\n"
    "      Splits the H.264 stream ANNEXB (start-code form) into access units,\n"
    "      gives them to the host decoder at 30 pictures a second (times 0,\n"
    "      333333, ... in 100 ns units), drains it, and writes every picture's\n"
    "      crop rectangle to OUT.nv12 as packed NV12 (the luma rows, then the\n"
    "      interleaved chroma rows, each crop-width bytes), one after another.\n"
    "      WIDTHxHEIGHT is the size the decoder is created with (default 0x0:\n"
    "      none given). Prints a line a picture:\n"
    "        picture N size WxH crop LEFT,TOP CROPWxCROPH time T|none\n"
    "      then \"pictures COUNT\"; on a failure \"error: WHAT (0xCODE)\" and\n"
    "      status 1.\n"
    "\n"
    "  decode AVCC OUT.nv12 WIDTHxHEIGHT\n"
    "      Plays the AVCC stream (tools/make-movie-streams's form: an MP4's avcC\n"
    "      record and length-prefixed samples) through the game's codec calls on\n"
    "      the stand-in guest functions and the host decoder, as the game does:\n"
    "      construct, configure with the record at WIDTHxHEIGHT, start, queue the\n"
    "      samples at 30 pictures a second, take the pictures out, end of stream,\n"
    "      release. Writes every picture's crop rectangle to OUT.nv12 as packed\n"
    "      NV12 and prints a line a picture:\n"
    "        picture N size WxH crop LEFT,TOP CROPWxCROPH time MICROSECONDS\n"
    "      then \"pictures COUNT\"; on a failure \"error: WHAT\" and status 1.\n"
    "\n"
    "  configure RECORD_HEX\n"
    "      Reads the AVC configuration record RECORD_HEX as configure does and\n"
    "      prints \"status 0x2001\", or \"status 0 sets HEX nal-length-size N\"\n"
    "      with the parameter sets in start-code form.\n"
    "\n"
    "  assemble NALSIZE FLAGS HEX\n"
    "      The bytes the codec worker hands the decoder for the packet HEX (queued\n"
    "      with FLAGS; 4 is the end of the stream) in a stream of NAL length size\n"
    "      NALSIZE: \"submit HEX\", then \"drain\" for the end of the stream;\n"
    "      or the worker's failure line.\n"
    "\n"
    "  bgra IN.nv12 WIDTH HEIGHT OUT\n"
    "      Converts the first WIDTHxHEIGHT picture of IN.nv12 (packed NV12) to\n"
    "      the movie texture's form, B, G, R, A a pixel, as the interpolation\n"
    "      backend converts its pictures; writes it to OUT and prints\n"
    "      \"bgra WIDTHxHEIGHT BYTES\".\n"
    "\n"
    "  samples IN.nv12 WIDTH HEIGHT\n"
    "      The 16 samples the movie-frame recorder keeps of the first picture:\n"
    "      a line each, \"sample I at X,Y AARRGGBB\" (the pixel and its value).\n"
    "\n"
    "  match IN.nv12 TEXTURE WIDTH HEIGHT\n"
    "      Records the first picture of IN.nv12 as decoded picture 0 of a movie\n"
    "      interpolated at 60 Hz, then offers TEXTURE (WIDTHxHEIGHT pixels of\n"
    "      B, G, R, A) as the game's conversion of picture 0; prints 1 when it\n"
    "      is recognised, else 0. The probe stands in for a ready backend.\n";

// Returns 1 so that a caller can print and set its exit status in one statement. A negative code
// prints as its 32-bit pattern, -1 as 0xffffffff.
int error(const char* what, int32_t code) {
    std::printf("error: %s (%#x)\n", what, static_cast<unsigned>(code));
    return 1;
}

// Expects the chroma plane right after width * height luma bytes, so for 1920x1088 it starts at
// byte 2088960. Rows are width bytes apart in the source and are written without the bytes outside
// the crop. False on the first short write.
bool write_crop(std::FILE* out, const nx::movie::FrameInfo& f) {
    const uint8_t* luma = f.data;
    const uint8_t* chroma = f.data + size_t{f.width} * f.height;
    for (uint32_t r = 0; r < f.crop_height; ++r) {
        const uint8_t* row = luma + size_t{f.crop_top + r} * f.width + f.crop_left;
        if (std::fwrite(row, 1, f.crop_width, out) != f.crop_width) return false;
    }
    for (uint32_t r = 0; r < f.crop_height / 2; ++r) {
        // Chroma rows are found at half the crop's top, and the left edge is rounded down to even
        // so that a row starts on a whole chroma pair.
        const uint8_t* row = chroma + size_t{f.crop_top / 2 + r} * f.width + (f.crop_left & ~1u);
        if (std::fwrite(row, 1, f.crop_width, out) != f.crop_width) return false;
    }
    return true;
}

// The argument list starts after the command's name, so argv[0] is the stream and argv[1] the
// output.
int h264(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs(kHelp, stdout);
        return 2;
    }
    int width = 0, height = 0;
    if (argc == 3 && std::sscanf(argv[2], "%dx%d", &width, &height) != 2) {
        std::printf("error: %s is no WIDTHxHEIGHT\n", argv[2]);
        return 2;
    }
    std::ifstream in(argv[0], std::ios::binary);
    const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in), {}};
    // A file that can't be opened also reads as empty, so this one test covers both cases.
    if (stream.empty()) {
        std::printf("error: cannot read %s\n", argv[0]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::printf("error: cannot write %s\n", argv[1]);
        return 1;
    }
    int32_t code = 0;
    nx::movie::H264Decoder* d = nx::movie::h264_decoder_create(width, height, 0, 0, &code);
    if (!d) {
        std::fclose(out);
        return error("decoder creation failed", code);
    }
    unsigned pictures = 0;
    int status = 0;
    // Hands out every picture ready now; answers what ended the run of them.
    auto take = [&]() {
        // Runs until receive answers something other than 0. A negative answer is a failure, and a
        // positive one just means the run is over. -2 marks a failed write to the output file,
        // which is why the callers test for it before the other negative values.
        for (;;) {
            nx::movie::FrameInfo f{};
            const int r = nx::movie::h264_receive(d, &f);
            if (r != 0) return r;
            std::printf("picture %u size %ux%u crop %u,%u %ux%u time ", pictures, f.width, f.height,
                        f.crop_left, f.crop_top, f.crop_width, f.crop_height);
            if (f.time_valid) {
                std::printf("%lld\n", static_cast<long long>(f.time));
            } else {
                std::printf("none\n");
            }
            ++pictures;
            if (!write_crop(out, f)) return -2;
        }
    };
    const auto units = nx::movie::split_access_units(stream.data(), stream.size());
    for (size_t i = 0; i < units.size() && status == 0; ++i) {
        const uint8_t* bytes = stream.data() + units[i].offset;
        const auto length = static_cast<uint32_t>(units[i].length);
        // Times count 100 ns units: unit 3 gets 999999, just under a tenth of a second.
        const int64_t time = static_cast<int64_t>(i) * 333333;
        int submitted = nx::movie::h264_submit(d, bytes, length, time);
        // Not accepting: take what is ready, then offer the unit once more.
        for (int tries = 0; submitted == 1 && tries < 8; ++tries) {
            if (take() < 0) break;
            submitted = nx::movie::h264_submit(d, bytes, length, time);
        }
        if (submitted != 0) {
            status = error("submit failed", nx::movie::h264_last_error(d));
        } else {
            // Pictures are taken after each accepted unit, and there may be none: the decoder can
            // hold some back until later units or the drain.
            const int r = take();
            if (r == -2)
                status = error("cannot write the pictures", 0);
            else if (r < 0)
                status = error("receive failed", nx::movie::h264_last_error(d));
        }
    }
    // The drain tells the decoder that no more units follow, so the last take below can collect
    // the pictures it still held. After an earlier error both steps are skipped.
    if (status == 0 && nx::movie::h264_drain(d) != 0) {
        status = error("drain failed", nx::movie::h264_last_error(d));
    }
    if (status == 0) {
        const int r = take();
        if (r == -2)
            status = error("cannot write the pictures", 0);
        else if (r < 0)
            status = error("receive failed", nx::movie::h264_last_error(d));
    }
    // Must come after the last call that asks the decoder for its error code.
    nx::movie::h264_decoder_destroy(d);
    // Closing flushes buffered bytes, so a full disk may show only here. An earlier error keeps
    // its own message and status.
    if (std::fclose(out) != 0 && status == 0) status = error("cannot write the pictures", 0);
    if (status == 0) std::printf("pictures %u\n", pictures);
    return status;
}

// Appends the bytes to the vector: "1fa0" adds 0x1f and 0xa0. An odd number of digits is refused
// before anything is added, while a bad digit leaves the earlier bytes in place. Empty text
// succeeds and adds nothing.
bool parse_hex(const char* text, std::vector<uint8_t>* out) {
    const size_t n = std::strlen(text);
    if (n % 2) return false;
    for (size_t k = 0; k < n; k += 2) {
        char pair[3] = {text[k], text[k + 1], 0};
        char* end = nullptr;
        const unsigned long v = std::strtoul(pair, &end, 16);
        // strtoul stops at the first character that is no hex digit, so "1g" ends one character
        // early and is refused.
        if (end != pair + 2) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

void print_hex(const uint8_t* bytes, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) std::printf("%02x", bytes[k]);
}

// A zeroed record for the worker's helpers, without a worker.
struct ScratchCodec {
    // May be null when memory runs out, so users test it first. The destructor frees the assembly
    // buffer before the record that points to it, and copes with a null record.
    nx::movie::MovieCodec* codec =
        static_cast<nx::movie::MovieCodec*>(std::calloc(1, sizeof(nx::movie::MovieCodec)));
    ~ScratchCodec() {
        if (codec) std::free(codec->assembly);
        std::free(codec);
    }
};

int configure(int argc, char** argv) {
    std::vector<uint8_t> record;
    // The count is tested first, so argv[0] is parsed only when there is exactly one argument.
    if (argc != 1 || !parse_hex(argv[0], &record)) {
        std::fputs(kHelp, stdout);
        return 2;
    }
    ScratchCodec scratch;
    if (!scratch.codec) return error("out of memory", 0);
    // An empty record is rejected without reaching the parser. A rejection is an answer the probe
    // was asked for, so it exits with status 0.
    if (record.empty() ||
        !nx::movie::codec_parse_configuration(scratch.codec, record.data(), record.size())) {
        std::printf("status %#x\n", nx::movie::kCodecRejected);
        return 0;
    }
    std::printf("status 0 sets ");
    print_hex(scratch.codec->parameter_sets, scratch.codec->parameter_set_length);
    std::printf(" nal-length-size %u\n", scratch.codec->nal_length_size);
    return 0;
}

int assemble(int argc, char** argv) {
    std::vector<uint8_t> packet;
    char* end = nullptr;
    const unsigned long nal_size = argc == 3 ? std::strtoul(argv[0], &end, 10) : 0;
    // With a wrong count the end pointer is still null; the count test stands first so that it is
    // not followed.
    if (argc != 3 || *end || nal_size > 4 || !parse_hex(argv[2], &packet)) {
        std::fputs(kHelp, stdout);
        return 2;
    }
    // Base 0 takes decimal, octal and hex, so 4 and 0x4 mean the same flags.
    const unsigned long flags = std::strtoul(argv[1], &end, 0);
    ScratchCodec scratch;
    if (!scratch.codec) return error("out of memory", 0);
    scratch.codec->nal_length_size = static_cast<uint32_t>(nal_size);
    // An empty packet submits nothing: with flags 4 the whole output is the drain line.
    if (!packet.empty()) {
        const uint8_t* bytes = nullptr;
        uint64_t length = 0;
        // A packet that can't be assembled ends the command here, so no drain line follows even
        // with the end flag set. The exit status stays 0, as the failure line is the answer.
        if (!nx::movie::codec_assemble_packet(scratch.codec, packet.data(),
                                              static_cast<uint32_t>(packet.size()), 0, &bytes,
                                              &length)) {
            std::printf("Vorelin H.264 packet assembly failed (0x80070057)\n");
            return 0;
        }
        std::printf("submit ");
        print_hex(bytes, length);
        std::printf("\n");
    }
    // Comes after the submit line, since a packet may carry both data and the end flag.
    if (flags & nx::movie::kEndOfStreamFlag) std::printf("drain\n");
    return 0;
}

int decode(int argc, char** argv) {
    unsigned width = 0, height = 0;
    if (argc != 3 || std::sscanf(argv[2], "%ux%u", &width, &height) != 2) {
        std::fputs(kHelp, stdout);
        return 2;
    }
    nx::movie::AvccFile stream;
    std::string why;
    if (!nx::movie::read_avcc_file(argv[0], &stream, &why)) {
        std::printf("error: %s\n", why.c_str());
        return 1;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::printf("error: cannot write %s\n", argv[1]);
        return 1;
    }
    // The hook must be in place before construct, the first of the codec calls that go through the
    // dispatcher.
    nx::set_codec_dispatch(&nx::movie::codec_dispatch_hook);
    nx::movie::play::GuestCodec codec;
    codec.construct();
    const nx::movie::play::Played played = nx::movie::play::play_avcc(codec, stream, width, height);
    // The played pictures own copies of their pixels, so the codec can go before they are written.
    codec.release();
    unsigned n = 0;
    bool written = true;
    // Pictures taken before a failure are still printed and written; the error line then follows
    // them in place of the count.
    for (const nx::movie::play::PlayedPicture& p : played.pictures) {
        std::printf("picture %u size %ux%u crop %u,%u %ux%u time %lld\n", n++, p.width, p.height,
                    p.crop_left, p.crop_top, p.crop_width, p.crop_height,
                    static_cast<long long>(p.time));
        // After one short write no more is written, but the remaining picture lines are still
        // printed.
        written = written && std::fwrite(p.crop.data(), 1, p.crop.size(), out) == p.crop.size();
    }
    // fclose stands first so that the file is closed even when a write has failed.
    written = std::fclose(out) == 0 && written;
    // A playback failure is reported ahead of a write failure when both happened.
    if (!played.failure.empty()) {
        std::printf("error: %s\n", played.failure.c_str());
        return 1;
    }
    if (!written) {
        std::printf("error: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("pictures %u\n", n);
    return 0;
}

int fail(const char* what) {
    std::printf("error: %s\n", what);
    return 1;
}

// The first picture of the file, or empty with the error printed.
std::vector<uint8_t> read_picture(const char* path, uint64_t bytes) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> picture(bytes);
    // The read must deliver the full byte count, so a short file fails. Bytes beyond it are left
    // unread, so a file of several pictures gives its first.
    if (!in || !in.read(reinterpret_cast<char*>(picture.data()), std::streamsize(bytes))) {
        std::printf("error: cannot read %llu bytes of %s\n", static_cast<unsigned long long>(bytes),
                    path);
        // Callers take an empty vector as failure. That is unambiguous because the smallest size
        // parse_size lets through, 2x2, already needs 6 bytes.
        return {};
    }
    return picture;
}

bool parse_size(const char* w, const char* h, uint32_t& width, uint32_t& height) {
    char* end_w = nullptr;
    char* end_h = nullptr;
    const unsigned long pw = std::strtoul(w, &end_w, 10), ph = std::strtoul(h, &end_h, 10);
    // Both sides must be even, since NV12 keeps one chroma pair for each 2x2 block. OR-ing them
    // tests both low bits at once: 1920 with 1081 leaves bit 0 set and is refused. The limit of
    // 4096 also means the casts below lose nothing.
    if (*end_w || *end_h || pw < 2 || ph < 2 || pw > 4096 || ph > 4096 || (pw | ph) & 1) {
        std::printf("error: %s x %s is no even picture size\n", w, h);
        return false;
    }
    width = static_cast<uint32_t>(pw);
    height = static_cast<uint32_t>(ph);
    return true;
}

uint64_t nv12_bytes(uint32_t width, uint32_t height) {
    // Luma takes a byte a pixel and chroma half as much again: 1920x1080 gives 3110400. Widening
    // first keeps the product in 64 bits, and even sides make the division exact.
    return uint64_t{width} * height * 3 / 2;
}

int bgra(int argc, char** argv) {
    uint32_t width = 0, height = 0;
    if (argc != 4) return fail("bgra takes IN.nv12 WIDTH HEIGHT OUT");
    if (!parse_size(argv[1], argv[2], width, height)) return 1;
    const std::vector<uint8_t> picture = read_picture(argv[0], nv12_bytes(width, height));
    if (picture.empty()) return 1;
    // Four bytes a pixel, so 1920x1080 needs 8294400.
    std::vector<uint8_t> out(uint64_t{width} * height * 4);
    nx::movie::nv12_to_bgra(picture.data(), out.data(), width, height);
    std::FILE* file = std::fopen(argv[3], "wb");
    // A file that didn't open makes both results false without touching the null pointer. The
    // close is a separate step, so it happens after a short write too.
    const bool written = file && std::fwrite(out.data(), 1, out.size(), file) == out.size();
    const bool closed = file && std::fclose(file) == 0;
    if (!written || !closed) {
        std::printf("error: cannot write %s\n", argv[3]);
        return 1;
    }
    std::printf("bgra %ux%u %zu\n", width, height, out.size());
    return 0;
}

int samples(int argc, char** argv) {
    uint32_t width = 0, height = 0;
    if (argc != 3) return fail("samples takes IN.nv12 WIDTH HEIGHT");
    if (!parse_size(argv[1], argv[2], width, height)) return 1;
    const std::vector<uint8_t> picture = read_picture(argv[0], nv12_bytes(width, height));
    if (picture.empty()) return 1;
    uint32_t values[nx::movie::kFrameSamples];
    nx::movie::nv12_samples(picture.data(), width, height, values);
    for (uint32_t i = 0; i < nx::movie::kFrameSamples; ++i) {
        // Values and positions come from separate calls, so both must be given the same size and
        // index for a line to pair a pixel with its own value.
        const nx::movie::SamplePosition p = nx::movie::sample_position(i, width, height);
        std::printf("sample %u at %u,%u %08x\n", i, 2 * p.cx, 2 * p.cy, values[i]);
    }
    return 0;
}

int match(int argc, char** argv) {
    uint32_t width = 0, height = 0;
    if (argc != 4) return fail("match takes IN.nv12 TEXTURE WIDTH HEIGHT");
    if (!parse_size(argv[2], argv[3], width, height)) return 1;
    std::vector<uint8_t> picture = read_picture(argv[0], nv12_bytes(width, height));
    // Read before either result is tested, so two unreadable files give two error lines.
    const std::vector<uint8_t> texture = read_picture(argv[1], uint64_t{width} * height * 4);
    if (picture.empty() || texture.empty()) return 1;
    nx::movie::InterpolationWorker& worker = nx::movie::interpolation_worker();
    // Both flags are set before the record and match calls, so those find a worker marked as
    // started and ready.
    worker.started.store(1); // nothing is loaded: the probe answers for the backend
    worker.ready.store(1);
    // A fresh generation ties the recorded picture to this run; the slot search below accepts no
    // other.
    const uint64_t generation = nx::movie::fmv_new_generation();
    // The crop rectangle is the whole picture, starting at 0,0.
    const nx::movie::FrameInfo frame{picture.data(), picture.size(), width, height, 0, 0,
                                     width,          height,         0,     0};
    nx::movie::fmv_record_decoded_frame(generation, 0, frame, 60);
    // Must follow the recording, which gives it a picture to match against. Both calls name
    // picture 0 and 60 Hz. A texture row is 4 * width bytes with no padding, 7680 for a width of
    // 1920.
    nx::movie::fmv_match_original_frame(texture.data(), width, height, 4 * width, 0, 60);
    bool recognised = false;
    for (const nx::movie::FmvTextureSlot& slot : nx::movie::fmv_interpolation().slots)
        recognised =
            recognised || (slot.texture == texture.data() && slot.generation == generation);
    std::printf("%d\n", recognised ? 1 : 0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is read only when it exists. Asking for help exits
    // with 0, giving no command with 2.
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fputs(kHelp, stdout);
        return argc < 2 ? 2 : 0;
    }
    // Each command gets its arguments without the program's and its own name, and its return value
    // becomes the exit status.
    if (!std::strcmp(argv[1], "h264")) return h264(argc - 2, argv + 2);
    if (!std::strcmp(argv[1], "decode")) return decode(argc - 2, argv + 2);
    if (!std::strcmp(argv[1], "configure")) return configure(argc - 2, argv + 2);
    if (!std::strcmp(argv[1], "assemble")) return assemble(argc - 2, argv + 2);
    if (!std::strcmp(argv[1], "bgra")) return bgra(argc - 2, argv + 2);
    if (!std::strcmp(argv[1], "samples")) return samples(argc - 2, argv + 2);
    if (!std::strcmp(argv[1], "match")) return match(argc - 2, argv + 2);
    std::printf("error: unknown command %s\n", argv[1]);
    return 2;
}
