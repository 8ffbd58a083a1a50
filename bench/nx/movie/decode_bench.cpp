// Movie decoding speed: pictures a second of the 1080-line bench clip through
// h264_submit/h264_receive against a plain loop over the system's transform
// with the same packets and buffers in the same run (the wrapper adds one
// packed copy a picture), with ffmpeg's one-thread rate on the same clip
// (measured natively by tools/bench beforehand) beside them. First, the
// whole road: the same clip in its AVCC form through the game's codec calls
// (shim, worker, packet assembly, the copy into the game's buffer) against
// the bare decoder on its start-code form.
#include "bench/bench_clock.h"
#include "nx/core/dispatch.h"
#include "nx/movie/codec_dispatch_hook.h"
#include "nx/movie/h264_decoder.h"
#include "tools/movieprobe/access_units.h"
#include "tools/movieprobe/codec_calls.h"

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <objbase.h>
#include <wmcodecdsp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The best of the rounds is kept, so a round slowed by other load on the machine does not count.
constexpr int kRounds = 5;
// Sample times are in Media Foundation's 100 ns units, so this is one picture at 30 Hz. Unit i is
// stamped i * 333333: unit 30 gets 9,999,990, just under a second.
constexpr int64_t kPictureTime = 333333;

// The units are offsets and lengths into bytes, so they hold only as long as bytes is left
// unchanged. Both start-code loops feed from this one buffer.
struct Clip {
    std::vector<uint8_t> bytes;
    std::vector<nx::movie::AccessUnit> units;
};

// Pictures a second from the first submit to the last picture; 0 on failure.
double wrapper_rate(const Clip& clip, unsigned& pictures) {
    int32_t code = 0;
    nx::movie::H264Decoder* d = nx::movie::h264_decoder_create(1920, 1080, 0, 0, &code);
    if (!d) {
        std::printf("decoder creation failed (%#x)\n", static_cast<unsigned>(code));
        return 0;
    }
    pictures = 0;
    nx::movie::FrameInfo f{};
    bool ok = true;
    // The clock starts once the decoder exists, so creation stays out of the rate, as the set-up
    // does in plain_rate.
    const double start = nx::bench::now_seconds();
    for (size_t i = 0; i < clip.units.size() && ok; ++i) {
        const auto& u = clip.units[i];
        int r = nx::movie::h264_submit(d, clip.bytes.data() + u.offset,
                                       static_cast<uint32_t>(u.length), int64_t(i) * kPictureTime);
        // A result of 1 means the packet was not taken because pictures are waiting. They are
        // received until none is left, then the same packet is offered again with the same time,
        // so no packet is skipped.
        while (r == 1) {
            while (nx::movie::h264_receive(d, &f) == 0) ++pictures;
            r = nx::movie::h264_submit(d, clip.bytes.data() + u.offset,
                                       static_cast<uint32_t>(u.length), int64_t(i) * kPictureTime);
        }
        // A packet counts as accepted only on 0, and the receive loop must then stop on 1, nothing
        // ready yet. Any other code ends the run as failed.
        ok = r == 0;
        int got;
        while ((got = nx::movie::h264_receive(d, &f)) == 0) ++pictures;
        ok = ok && got == 1;
    }
    // The decoder may still hold pictures after the last packet. Draining releases them, and they
    // belong to both the count and the timed span.
    ok = ok && nx::movie::h264_drain(d) == 0;
    while (ok && nx::movie::h264_receive(d, &f) == 0) ++pictures;
    const double seconds = nx::bench::now_seconds() - start;
    // The error code is read from the decoder, so this must come before the destroy.
    if (!ok) std::printf("wrapper run failed (%#x)\n", unsigned(nx::movie::h264_last_error(d)));
    nx::movie::h264_decoder_destroy(d);
    return ok ? pictures / seconds : 0;
}

// Pictures a second through the codec entries; 0 on failure.
double road_rate(const nx::movie::AvccFile& clip, unsigned& pictures) {
    // The codec is constructed before the clock starts and released after it stops, so only
    // play_avcc is timed. The release also comes before the failure check, so a failed run gives
    // its codec back too.
    nx::movie::play::GuestCodec codec;
    codec.construct();
    const double start = nx::bench::now_seconds();
    const nx::movie::play::Played played =
        nx::movie::play::play_avcc(codec, clip, 1920, 1080, false);
    const double seconds = nx::bench::now_seconds() - start;
    codec.release();
    pictures = static_cast<unsigned>(played.pictures.size());
    if (!played.failure.empty()) {
        std::printf("road run failed: %s\n", played.failure.c_str());
        return 0;
    }
    return pictures / seconds;
}

// Tries the transform's output types in the order offered and sets the first NV12 one. With no
// NV12 on offer, the loop ends when the index runs past the list and that error is returned, with
// size left as it was.
HRESULT pick_nv12(IMFTransform* t, UINT32& size) {
    for (DWORD i = 0;; ++i) {
        IMFMediaType* type = nullptr;
        HRESULT hr = t->GetOutputAvailableType(0, i, &type);
        if (FAILED(hr)) return hr;
        GUID subtype{};
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        if (subtype == MFVideoFormat_NV12) {
            UINT64 frame = 0;
            type->GetUINT64(MF_MT_FRAME_SIZE, &frame);
            // The attribute packs the width in the upper 32 bits and the height in the lower. NV12
            // takes one and a half bytes a pixel, so 1920 x 1088 gives 3,133,440 bytes.
            size = static_cast<UINT32>((frame >> 32) * (frame & 0xffffffff) * 3 / 2);
            hr = t->SetOutputType(0, type, 0);
            type->Release();
            return hr;
        }
        type->Release();
    }
}

// The same work as the wrapper minus its copy: a memory buffer and a sample
// per packet, a fresh aligned sample per output call.
double plain_rate(const Clip& clip, unsigned& pictures) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    MFStartup(0x20070, MFSTARTUP_LITE);
    IMFTransform* t = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_CMSH264DecoderMFT, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IMFTransform, reinterpret_cast<void**>(&t));
    double rate = 0;
    if (SUCCEEDED(hr)) {
        IMFAttributes* attributes = nullptr;
        if (SUCCEEDED(t->GetAttributes(&attributes))) {
            attributes->SetUINT32(MF_LOW_LATENCY, TRUE);
            attributes->Release();
        }
        IMFMediaType* in = nullptr;
        MFCreateMediaType(&in);
        in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
        in->SetUINT32(MF_MT_INTERLACE_MODE, 7);
        in->SetUINT64(MF_MT_FRAME_SIZE, (uint64_t{1920} << 32) | 1080);
        hr = t->SetInputType(0, in, 0);
        in->Release();
    }
    UINT32 size = 0;
    MFT_OUTPUT_STREAM_INFO info{};
    // The output type can be chosen only after the input type is set, since the decoder offers its
    // outputs from it. Each step runs only if the one before succeeded, so hr keeps the first
    // failure for the message at the end.
    if (SUCCEEDED(hr)) hr = pick_nv12(t, size);
    if (SUCCEEDED(hr)) hr = t->GetOutputStreamInfo(0, &info);
    if (SUCCEEDED(hr)) hr = t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    if (SUCCEEDED(hr)) hr = t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    pictures = 0;
    // Every picture ready now; false on a failure.
    auto take = [&]() {
        for (;;) {
            IMFMediaBuffer* buffer = nullptr;
            IMFSample* sample = nullptr;
            // A stream that states no buffer size gets the NV12 picture size from pick_nv12. The
            // call wants the alignment minus one, so 16 is passed as 15, and no stated alignment
            // as 0.
            MFCreateAlignedMemoryBuffer(info.cbSize ? info.cbSize : size,
                                        info.cbAlignment ? info.cbAlignment - 1 : 0, &buffer);
            MFCreateSample(&sample);
            sample->AddBuffer(buffer);
            // The sample holds its own reference, so the buffer lives until the sample is
            // released.
            buffer->Release();
            MFT_OUTPUT_DATA_BUFFER out{};
            out.pSample = sample;
            DWORD status = 0;
            const HRESULT r = t->ProcessOutput(0, 1, &out, &status);
            // The caller owns any events and any sample the transform puts in place of ours. The
            // comparison keeps our own sample from being released twice.
            if (out.pEvents) out.pEvents->Release();
            if (out.pSample && out.pSample != sample) out.pSample->Release();
            sample->Release();
            // The decoder has found the stream's real format and gives no picture until an output
            // type is set again. The size and stream info are read anew because the next buffer is
            // made from them.
            if (r == MF_E_TRANSFORM_STREAM_CHANGE) {
                if (FAILED(pick_nv12(t, size)) || FAILED(t->GetOutputStreamInfo(0, &info))) {
                    return false;
                }
                continue;
            }
            // This is the normal way out: all ready pictures have been taken and the next packet
            // is due.
            if (r == MF_E_TRANSFORM_NEED_MORE_INPUT) return true;
            if (FAILED(r)) return false;
            ++pictures;
        }
    };
    const double start = nx::bench::now_seconds();
    for (size_t i = 0; i < clip.units.size() && SUCCEEDED(hr); ++i) {
        const auto& u = clip.units[i];
        IMFMediaBuffer* buffer = nullptr;
        IMFSample* sample = nullptr;
        BYTE* into = nullptr;
        MFCreateMemoryBuffer(static_cast<DWORD>(u.length), &buffer);
        buffer->Lock(&into, nullptr, nullptr);
        std::memcpy(into, clip.bytes.data() + u.offset, u.length);
        buffer->Unlock();
        // A new buffer has a current length of 0, so without this the decoder would see an empty
        // packet.
        buffer->SetCurrentLength(static_cast<DWORD>(u.length));
        MFCreateSample(&sample);
        sample->AddBuffer(buffer);
        buffer->Release();
        sample->SetSampleTime(int64_t(i) * kPictureTime);
        // A full decoder refuses the packet until its pictures are taken, then gets the same
        // sample again. If taking them fails, hr still holds the refusal, which ends the outer
        // loop and reports the run as failed.
        while ((hr = t->ProcessInput(0, sample, 0)) == MF_E_NOTACCEPTING) {
            if (!take()) break;
        }
        sample->Release();
        if (SUCCEEDED(hr) && !take()) hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) hr = t->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    // The drain makes the decoder finish the pictures it holds, and the last take collects them
    // before the clock stops.
    if (SUCCEEDED(hr)) hr = t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
    if (SUCCEEDED(hr) && !take()) hr = E_FAIL;
    const double seconds = nx::bench::now_seconds() - start;
    if (SUCCEEDED(hr)) {
        rate = pictures / seconds;
    } else {
        std::printf("plain run failed (%#lx)\n", static_cast<unsigned long>(hr));
    }
    // The transform has to go before Media Foundation and COM are shut down.
    if (t) t->Release();
    MFShutdown();
    CoUninitialize();
    return rate;
}

// Each line holds a name, a thread count and a rate: "bench-1920x1080 1 95.5" would give 95.5. A
// missing file or no matching line gives 0, which main reports as not measured.
double ffmpeg_rate() {
    std::ifstream f("ffmpeg-h264-rate.txt");
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string name;
        unsigned threads = 0;
        double rate = 0;
        if (in >> name >> threads >> rate && name == "bench-1920x1080" && threads == 1) return rate;
    }
    return 0;
}

} // namespace

int main() {
    Clip clip;
    std::ifstream f("movie-streams/bench-1920x1080.h264", std::ios::binary);
    clip.bytes.assign(std::istreambuf_iterator<char>(f), {});
    clip.units = nx::movie::split_access_units(clip.bytes.data(), clip.bytes.size());
    if (clip.units.empty()) {
        std::printf("decode 1080p: no movie-streams/bench-1920x1080.h264 (the build makes it)\n");
        return 1;
    }
    nx::movie::AvccFile avcc;
    std::string why;
    if (!nx::movie::read_avcc_file("movie-streams/bench-1920x1080.avcc4", &avcc, &why)) {
        std::printf("decode 1080p: %s (the build makes it)\n", why.c_str());
        return 1;
    }
    nx::set_codec_dispatch(&nx::movie::codec_dispatch_hook);
    // The first transform of a process waits for GStreamer's plugin scan.
    unsigned pictures = 0, plain_pictures = 0, road_pictures = 0;
    // The returned rate is dropped, which keeps that wait out of both comparisons.
    plain_rate(clip, plain_pictures);
    double road = 0, bare = 0;
    // The two sides take turns within a round, so a slow spell on the machine tends to touch both.
    for (int round = 0; round < kRounds; ++round) {
        road = std::max(road, road_rate(avcc, road_pictures));
        bare = std::max(bare, wrapper_rate(clip, pictures));
    }
    // A failed round returns 0, so a best of 0 means that no round succeeded. Stopping here also
    // avoids dividing by it.
    if (road <= 0 || bare <= 0) return 1;
    std::printf("decode 1080p through the codec calls, %u pictures: %.2fx the bare decoder "
                "(%.1f vs %.1f pictures/s)\n",
                road_pictures, road / bare, road, bare);
    double ours = 0, plain = 0;
    for (int round = 0; round < kRounds; ++round) {
        ours = std::max(ours, wrapper_rate(clip, pictures));
        plain = std::max(plain, plain_rate(clip, plain_pictures));
    }
    if (ours <= 0 || plain <= 0) return 1;
    std::printf("decode 1080p, %u pictures: %.2fx a plain transform loop (%.1f vs %.1f pictures/s;"
                " %u from the plain loop)\n",
                pictures, ours / plain, ours, plain, plain_pictures);
    const double theirs = ffmpeg_rate();
    if (theirs > 0) {
        // This ratio is the other way up from those above: over 1 means ffmpeg is faster.
        std::printf("decode 1080p: ffmpeg one thread, natively, %.1f pictures/s (%.2fx ours)\n",
                    theirs, theirs / ours);
    } else {
        std::printf("decode 1080p: ffmpeg not measured (run tools/bench)\n");
    }
    return 0;
}
