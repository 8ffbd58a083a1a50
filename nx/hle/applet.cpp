/*
 * Answers guest requests to the appletOE service by object and command number. serve_applet turns
 * away non-domain calls and passes the rest to handle_applet_request, which takes the state lock
 * and runs one Request through serve(). Each branch there either writes the reply or leaves a
 * fatal line and returns false. What outlives a request sits in a single AppletState. The
 * controller applet ties several calls together: creating it records its id and resets the player
 * limits, writing an argument storage may narrow those limits, and fetching the output storage
 * applies them to the current player count.
 */
#include "nx/hle/applet.h"

#include "nx/core/hook_census.h"
#include "nx/core/quiet_read.h"
#include "nx/hle/ipc.h"
#include "nx/hle/ipc_guest_buffer.h"
#include "nx/hle/service_names.h"

#include <windows.h>

#include "nx/core/console.h"
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace nx::hle {
namespace {

// Domain object ids handed to the guest. The children of kProxy are the proxy's command number
// plus 10, so these values cannot be renumbered on their own. Storages and their accessors add a
// storage index to their base; with at most 32 storages the ids 200 to 231 and 300 to 331 cannot
// meet.
enum Object : uint32_t {
    kProxyService = 1,
    kProxy = 2,
    kCommonState = 10,
    kSelfController = 11,
    kWindowController = 12,
    kLibraryAppletCreator = 21,
    kApplicationFunctions = 30,
    kLibraryAppletAccessor = 40,
    kFirstStorage = 200,
    kFirstStorageAccessor = 300,
};

constexpr uint32_t kMessageQueueEvent = 100;
constexpr uint32_t kNoMessage = 0x680;
constexpr uint32_t kNoLaunchParameter = 0x480;
constexpr uint32_t kQueuedMessages[] = {15, 30, 31};
constexpr size_t kLaunchParameterSize = 136;
constexpr uint32_t kPreselectedUserMagic = 0xC79497CA;
constexpr size_t kControllerArgumentsSize = 1072;
constexpr size_t kControllerAnswerSize = 12;

uint32_t one_player() {
    return 1;
}

// Everything but players is guarded by lock, which handle_applet_request holds for a whole
// request. A storage's index is part of the object id the guest keeps, so entries must not be
// erased or reordered while the guest runs; the list grows at the end and is emptied by the test
// reset alone.
struct AppletState {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> storages;
    uint32_t message_position = 0;
    uint32_t requested_applet = 0;
    uint8_t min_players = 0;
    uint8_t max_players = 4;
    uint8_t single_player = 0;
    std::atomic<uint32_t (*)()> players{one_player};
};

// A function-local static is built on first use, so initializers such as hook_counted below can
// reach it whatever the order of static construction.
AppletState& state() {
    static AppletState s;
    return s;
}
// Until the platform counts its pads, one player is connected.
const bool hook_counted = nx::census::hook_test(
    "nx/hle", "set_connected_players_source", [] { return state().players.load() != one_player; });

// The format attribute lets the compiler check the arguments. It stands on a separate declaration
// because GCC does not accept a trailing attribute on a definition. Text beyond 255 characters is
// cut off.
std::string line_of(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line_of(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

bool one_of(uint32_t value, std::initializer_list<uint32_t> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Lives for one request and holds references to the message and the reply. fatal must not be null,
// because fail() writes through it unchecked.
class Request {
public:
    Request(uint32_t object, uint32_t command, const IpcMessage& message, IpcReply& reply,
            std::string* fatal)
        : object_(object), command_(command), q_(message), r_(reply), fatal_(fatal) {}

    bool serve();

private:
    bool fail(std::string line) {
        *fatal_ = std::move(line);
        return false;
    }
    bool none() {
        r_.domain(0);
        return true;
    }
    // The payload is exactly sizeof(T) bytes, which is why callers spell out types such as
    // uint8_t{0} or uint64_t{1}: changing the literal's type changes the reply's length.
    template <typename T> bool value(T v) {
        r_.domain(0, &v, sizeof v);
        return true;
    }
    bool object(uint32_t id) {
        r_.domain_object(id);
        return true;
    }
    bool copy(uint32_t handle) {
        r_.domain_copy_handle(handle);
        return true;
    }
    bool unhandled() {
        return fail(line_of("Unhandled applet object %u command %u\n", object_, command_));
    }

    // New zeroed storage; false with the fatal line set.
    bool make_storage(uint64_t size, uint32_t* index);
    bool receive_message();
    bool create_library_applet();
    bool create_storage();
    bool launch_parameter();
    bool output_storage();
    bool storage_write(uint32_t index);
    bool storage_read(uint32_t index);

    uint32_t object_, command_;
    const IpcMessage& q_;
    IpcReply& r_;
    std::string* fatal_;
};

// The count is tested before anything is added, so the 33rd storage is refused. The index is read
// from the list after the append; references to storages taken before this call may dangle, since
// the outer vector can reallocate.
bool Request::make_storage(uint64_t size, uint32_t* index) {
    AppletState& s = state();
    if (s.storages.size() >= kAppletStorageLimit)
        return fail(line_of("Applet storage limit of %u reached\n", kAppletStorageLimit));
    try {
        // Allocating at least one byte and then shrinking keeps data() non-null for a storage of
        // size 0, so later copies of zero bytes still get a valid pointer.
        s.storages.emplace_back(std::max<uint64_t>(size, 1), uint8_t{0});
        s.storages.back().resize(size);
    } catch (const std::bad_alloc&) {
        return fail(line_of("Applet storage of %llu bytes cannot be allocated\n",
                            static_cast<unsigned long long>(size)));
    }
    *index = static_cast<uint32_t>(s.storages.size() - 1);
    return true;
}

// Hands out kQueuedMessages one per call, in order. The first three calls return 15, 30 and 31;
// from the fourth on the reply is the result code kNoMessage with no payload.
bool Request::receive_message() {
    AppletState& s = state();
    if (s.message_position >= std::size(kQueuedMessages)) {
        r_.domain(kNoMessage);
        return true;
    }
    const uint32_t message = kQueuedMessages[s.message_position++];
    // Taking the last message clears the event, so a guest waiting on it is not woken again for an
    // empty queue. ensure_host_events comes first because the event is looked up right after.
    if (s.message_position == std::size(kQueuedMessages)) {
        ensure_host_events();
        if (void* event = ipc_host_event(kMessageQueueEvent)) ResetEvent(event);
    }
    return value(message);
}

// All library applets share the one accessor id, so creating another replaces the id and limits of
// the one before it.
bool Request::create_library_applet() {
    AppletState& s = state();
    if (q_.args_words >= 2)
        nx::print(stderr, "Requested library applet ID %#x mode %#x\n", q_.arg_u32(0),
                  q_.arg_u32(4));
    // The limits return to their defaults here, so arguments written before the applet was created
    // have no effect on it.
    s.requested_applet = q_.args_words >= 1 ? q_.arg_u32(0) : 0;
    s.min_players = 0;
    s.max_players = 4;
    s.single_player = 0;
    return object(kLibraryAppletAccessor);
}

// The size comes from the guest and is checked before any allocation: 0x100000 bytes pass, one
// more ends in a fatal line.
bool Request::create_storage() {
    const uint64_t size = q_.arg_u64(0);
    if (size > kAppletStorageMaxSize)
        return fail(line_of("Applet storage of %llu bytes refused\n",
                            static_cast<unsigned long long>(size)));
    uint32_t index = 0;
    if (!make_storage(size, &index)) return false;
    return object(kFirstStorage + index);
}

// Kind 2 is the one that has data; other kinds get a result code, not a fatal line. Each
// successful call builds a new 136-byte storage and so uses up one of the 32 places.
bool Request::launch_parameter() {
    if (q_.arg_u32(0) != 2) {
        r_.domain(kNoLaunchParameter);
        return true;
    }
    uint32_t index = 0;
    if (!make_storage(kLaunchParameterSize, &index)) return false;
    std::vector<uint8_t>& bytes = state().storages[index];
    std::memcpy(bytes.data(), &kPreselectedUserMagic, 4);
    bytes[4] = 1;
    bytes[8] = 1; // the pre-selected user: id 1
    return object(kFirstStorage + index);
}

// Builds the 12-byte answer afresh on each call, so it reflects the players connected now and not
// when the applet was started. Applets other than the controller one get a 1 in byte 0 and zeros
// after it.
bool Request::output_storage() {
    AppletState& s = state();
    uint32_t index = 0;
    if (!make_storage(kControllerAnswerSize, &index)) return false;
    std::vector<uint8_t>& bytes = s.storages[index];
    if (s.requested_applet == kControllerSupportApplet) {
        // The source runs with the state lock held, so it must not call back into
        // handle_applet_request: the mutex is not recursive.
        uint32_t count = s.players.load()();
        count = std::min<uint32_t>(count, s.max_players);
        // Single-player mode lowers the count after the maximum was applied. With 6 pads and a
        // maximum of 4 the count becomes 4, then 1 in single-player mode; zero pads stay zero.
        if (s.single_player && count != 0) count = 1;
        bytes[0] = static_cast<uint8_t>(count);
        // The minimum is compared with the lowered count. With a minimum of 2 and one player, byte
        // 0 holds 1 and the word at offset 8 holds 2; otherwise that word stays 0.
        if (count < s.min_players) {
            const uint32_t failed = 2;
            std::memcpy(bytes.data() + 8, &failed, 4);
        }
    } else {
        bytes[0] = 1;
    }
    return object(kFirstStorage + index);
}

// Copies the guest's single A buffer into the storage at a byte offset, without growing the
// storage.
bool Request::storage_write(uint32_t index) {
    AppletState& s = state();
    std::vector<uint8_t>& bytes = s.storages[index];
    const int64_t offset = static_cast<int64_t>(q_.arg_u64(0));
    // The offset is checked against the size before the subtraction, which therefore cannot wrap.
    // For a storage of 1072 bytes, offset 1070 leaves room for 2, so a 4-byte write is refused.
    if (q_.a_count != 1 || offset < 0 || static_cast<uint64_t>(offset) > bytes.size() ||
        q_.a[0].size > bytes.size() - static_cast<uint64_t>(offset))
        return fail(line_of("Applet storage %u write of %llu bytes at %lld refused\n", index,
                            static_cast<unsigned long long>(q_.a[0].size),
                            static_cast<long long>(offset)));
    const size_t size = static_cast<size_t>(q_.a[0].size);
    if (size > 0 && !read_guest_quietly(q_.a[0].address, bytes.data() + offset, size))
        return fail(line_of("Applet storage %u write from an unreadable buffer\n", index));
    // Controller arguments are recognised by the storage's size, the applet last created and a
    // write that starts at 0 and covers byte 5, the last one read below.
    if (bytes.size() >= kControllerArgumentsSize &&
        s.requested_applet == kControllerSupportApplet && offset == 0 && size >= 6) {
        const uint8_t min = bytes[0], max = bytes[1], single = bytes[5];
        // The three values are taken together or not at all. A minimum of 1 and maximum of 4 is
        // accepted; a minimum of 5 with a maximum of 4 leaves the earlier limits, and the write
        // still succeeds.
        if (min <= 8 && max >= min && max < 9 && single < 2) {
            s.min_players = min;
            s.max_players = max;
            s.single_player = single;
        }
    }
    return none();
}

// Copies part of a storage into the guest's single B buffer, under the same bounds rule as
// storage_write, and logs the raw message on the way.
bool Request::storage_read(uint32_t index) {
    const std::vector<uint8_t>& bytes = state().storages[index];
    const GuestBuffer out = q_.output_buffer();
    const int64_t offset = static_cast<int64_t>(q_.arg_u64(0));
    if (q_.b_count != 1 || offset < 0 || static_cast<uint64_t>(offset) > bytes.size() ||
        out.size > bytes.size() - static_cast<uint64_t>(offset))
        return fail(line_of("Applet storage %u read of %llu bytes at %lld refused\n", index,
                            static_cast<unsigned long long>(out.size),
                            static_cast<long long>(offset)));
    std::string words;
    for (uint32_t i = 0; i < 28; ++i) {
        char item[16];
        std::snprintf(item, sizeof item, " %u:%08x", i, q_.words[i]);
        words += item;
    }
    nx::print(stderr, "%s\n", words.c_str());
    // Steps back from the raw data over the B and W descriptors, three words each. The clamp on
    // the next line keeps the six words printed inside the message even if this unsigned
    // subtraction wraps.
    const uint32_t pos = q_.raw_start - 3 * q_.b_count - 3 * q_.w_count;
    const uint32_t at = std::min<uint32_t>(pos, kMessageWords - 6);
    nx::print(stderr, "descriptor pos %u index %u words %#x %#x %#x %#x %#x %#x\n", pos, 0u,
              q_.words[at], q_.words[at + 1], q_.words[at + 2], q_.words[at + 3], q_.words[at + 4],
              q_.words[at + 5]);
    uint32_t first = 0;
    // A storage shorter than four bytes fills just the low part of first; the rest stays zero.
    std::memcpy(&first, bytes.data(), std::min<size_t>(4, bytes.size()));
    nx::print(stderr, "Storage read %llu offset %lld address %#llx first %#x\n",
              static_cast<unsigned long long>(out.size), static_cast<long long>(offset),
              static_cast<unsigned long long>(out.address), first);
    // An empty read succeeds before the buffer is tested, so its address does not matter.
    if (out.size == 0) return none();
    if (!guest_range_writable(out.address, out.size))
        return fail(line_of("Applet storage %u read into an unwritable buffer\n", index));
    std::memcpy(reinterpret_cast<void*>(out.address), bytes.data() + offset,
                static_cast<size_t>(out.size)); // guest memory is identity-mapped
    return none();
}

bool Request::serve() {
    AppletState& s = state();
    if (object_ >= kFirstStorage || (object_ == kApplicationFunctions && command_ == 1))
        nx::print(stderr, "Applet object %u cmd %u header %#x payloadarg %#x\n", object_, command_,
                  q_.words[0], q_.arg_u32(0));
    switch (object_) {
    case kProxyService:
        if (command_ == 0) return object(kProxy);
        break;
    case kProxy:
        // The new object's id is the command plus 10: command 0 gives kCommonState, 11 gives
        // kLibraryAppletCreator and 20 gives kApplicationFunctions.
        if (one_of(command_, {0, 1, 2, 3, 4, 8, 11, 20, 1000})) return object(command_ + 10);
        break;
    case kCommonState:
        if (command_ == 0) return copy(kMessageQueueEvent);
        if (command_ == 1) return receive_message();
        if (command_ == 5) return value(uint8_t{0});
        if (command_ == 6) return value(uint32_t{0});
        if (command_ == 9) return value(uint8_t{1});
        break;
    case kSelfController:
        if (one_of(command_, {1, 2, 10, 11, 12, 13, 14, 16})) return none();
        if (command_ == 9) return copy(105);
        if (command_ == 40) return value(uint64_t{1});
        if (command_ == 90) return value(uint64_t{0});
        if (command_ == 91) return copy(101);
        break;
    case kWindowController:
        if (command_ == 1) return value(uint64_t{1});
        if (command_ == 10) return none();
        break;
    case kLibraryAppletCreator:
        if (command_ == 0) return create_library_applet();
        if (command_ == 10) return create_storage();
        break;
    case kApplicationFunctions:
        if (command_ == 1) return launch_parameter();
        if (command_ == 20) return value(uint64_t{0});
        if (command_ == 21) {
            // The language code travels as text packed into a zeroed 64-bit value, so the bytes
            // after "en-US" are zero and the integer reads 0x53552D6E65.
            uint64_t language = 0;
            std::memcpy(&language, "en-US", 5);
            return value(language);
        }
        if (command_ == 22 || command_ == 67) return none();
        if (command_ == 130) return copy(102);
        break;
    case kLibraryAppletAccessor:
        if (command_ == 0) return copy(105);
        if (command_ == 1) return value(uint8_t{1});
        if (one_of(command_, {10, 30, 100})) return none();
        if (command_ == 101) return output_storage();
        break;
    default:
        // Ids are accepted just up to the number of storages that exist, which makes the index
        // valid in the calls below. Object 203 with command 0 opens accessor 303, and both mean
        // storage 3.
        if (object_ >= kFirstStorage && object_ < kFirstStorage + s.storages.size()) {
            if (command_ == 0) return object(kFirstStorageAccessor + (object_ - kFirstStorage));
        } else if (object_ >= kFirstStorageAccessor &&
                   object_ < kFirstStorageAccessor + s.storages.size()) {
            const uint32_t index = object_ - kFirstStorageAccessor;
            if (command_ == 0) return value(static_cast<uint64_t>(s.storages[index].size()));
            if (command_ == 10) return storage_write(index);
            if (command_ == 11) return storage_read(index);
        }
        break;
    }
    return unhandled();
}

} // namespace

IpcStatus serve_applet(IpcCall& call) {
    if (!call.request.domain) return IpcStatus::Unhandled;
    std::string fatal;
    if (handle_applet_request(call.request.object, call.request.command, call.request, call.reply,
                              &fatal))
        return IpcStatus::Replied;
    // The line goes through "%s" so that a percent sign in it is not taken as a format.
    return call.fail("%s", fatal.c_str());
}

void install_applet_service() {
    register_service(kAppletOE, ServiceEntry{serve_applet, nullptr});
}

// Null restores the one-player default, so the pointer called in output_storage is not null. The
// store is atomic and needs no state lock.
void set_connected_players_source(uint32_t (*count)()) {
    state().players.store(count ? count : one_player);
}

// The player source is left as it was set; a test that changed it has to restore it itself.
void reset_applet_state_for_testing() {
    AppletState& s = state();
    std::lock_guard guard(s.lock);
    s.storages.clear();
    s.message_position = 0;
    s.requested_applet = 0;
    s.min_players = 0;
    s.max_players = 4;
    s.single_player = 0;
}

} // namespace nx::hle

namespace nx {

// The lock covers the whole request, so the helpers in Request use the state without locking. A
// null fatal_line is allowed: the text then goes to a local string and the caller sees just the
// false result.
bool handle_applet_request(uint32_t object, uint32_t command, const hle::IpcMessage& message,
                           hle::IpcReply& reply, std::string* fatal_line) {
    std::string ignored;
    std::lock_guard guard(hle::state().lock);
    return hle::Request(object, command, message, reply, fatal_line ? fatal_line : &ignored)
        .serve();
}

} // namespace nx
