// movieprobe: drives nx/movie from the command line. A probe prints what the
// code answers and asserts nothing; see --help for the commands.
#include "nx/movie/h264_decoder.h"
#include "tools/movieprobe/access_units.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char kHelp[] = "usage: movieprobe COMMAND ARGS...\n"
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
                     "      status 1.\n";

int error(const char* what, int32_t code) {
    std::printf("error: %s (%#x)\n", what, static_cast<unsigned>(code));
    return 1;
}

bool write_crop(std::FILE* out, const nx::movie::FrameInfo& f) {
    const uint8_t* luma = f.data;
    const uint8_t* chroma = f.data + size_t{f.width} * f.height;
    for (uint32_t r = 0; r < f.crop_height; ++r) {
        const uint8_t* row = luma + size_t{f.crop_top + r} * f.width + f.crop_left;
        if (std::fwrite(row, 1, f.crop_width, out) != f.crop_width) return false;
    }
    for (uint32_t r = 0; r < f.crop_height / 2; ++r) {
        const uint8_t* row = chroma + size_t{f.crop_top / 2 + r} * f.width + (f.crop_left & ~1u);
        if (std::fwrite(row, 1, f.crop_width, out) != f.crop_width) return false;
    }
    return true;
}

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
            const int r = take();
            if (r == -2)
                status = error("cannot write the pictures", 0);
            else if (r < 0)
                status = error("receive failed", nx::movie::h264_last_error(d));
        }
    }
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
    nx::movie::h264_decoder_destroy(d);
    if (std::fclose(out) != 0 && status == 0) status = error("cannot write the pictures", 0);
    if (status == 0) std::printf("pictures %u\n", pictures);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fputs(kHelp, stdout);
        return argc < 2 ? 2 : 0;
    }
    if (!std::strcmp(argv[1], "h264")) return h264(argc - 2, argv + 2);
    std::printf("error: unknown command %s\n", argv[1]);
    return 2;
}
