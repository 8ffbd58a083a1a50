/*
 * Answers domain requests on fsp-srv by routing each one on its object id to the handler of the
 * service, the RomFS storage, the save file system or an open save file. Opening something replies
 * with an object id, which the guest then puts in the requests meant for it. Save results, good or
 * bad, go into the reply and count as Replied, while RomFS trouble ends in call.fail and an
 * unknown object or service command is Unhandled. Guest buffers are probed before file data moves,
 * since the file code works directly on the guest's memory.
 */
#include "nx/hle/fs_service.h"

#include "nx/core/quiet_read.h"
#include "nx/hle/fs_result.h"
#include "nx/hle/fs_romfs.h"
#include "nx/hle/fs_save.h"
#include "nx/hle/ipc_guest_buffer.h"
#include "nx/hle/service_names.h"

#include "nx/core/console.h"
#include <algorithm>
#include <cstdio>

namespace nx::hle {
namespace {

// Longer reads are logged: 4096 bytes pass silently, 4097 leave a line.
constexpr uint64_t kLongRomfsRead = 4096;

void* host_pointer(uint64_t guest_address) {
    return reinterpret_cast<void*>(guest_address); // guest memory is identity-mapped
}

// Whether the guest's bytes [address, address + size) can all be read: a
// write's source is checked whole before any of it reaches the file.
bool guest_range_readable(uint64_t address, uint64_t size) {
    // Comparing the size with what is left below the limit avoids address + size, which could wrap
    // to a small number. The address test has to come first, or the subtraction itself would wrap.
    if (address == 0 || address > kGuestAddressLimit || size > kGuestAddressLimit - address)
        return false;
    const uint64_t end = address + size;
    // Readable memory may come in several runs, so the cursor hops from one to the next; a run of
    // 0 means the byte at the cursor cannot be read. An empty range skips the loop and passes.
    for (uint64_t cursor = address; cursor < end;) {
        const size_t run = readable_guest_bytes(cursor, static_cast<size_t>(end - cursor));
        if (run == 0) return false;
        cursor += run;
    }
    return true;
}

// Replies to the commands on the service object itself. An unknown command leaves the reply
// untouched and is reported as Unhandled.
IpcStatus serve_service_object(IpcCall& call) {
    const IpcMessage& q = call.request;
    IpcReply& r = call.reply;
    switch (q.command) {
    case 1:
        r.domain(0);
        return IpcStatus::Replied;
    case 1005: {
        const uint32_t zero = 0;
        r.domain(0, &zero, sizeof zero);
        return IpcStatus::Replied;
    }
    // The save is mounted before its object is handed out, so a failed mount gives the guest the
    // error code and no object. The id is a constant: opening again yields the same object.
    case 51:
        if (const uint32_t result = mount_save_data())
            r.domain(result);
        else
            r.domain_object(kSaveDataFileSystemObject);
        return IpcStatus::Replied;
    // Nothing of the image is looked at here; a problem with it first shows in the storage
    // commands.
    case 200:
        nx::print(stdout, "%s", "Opened game RomFS\n");
        std::fflush(stdout);
        r.domain_object(kRomfsStorageObject);
        return IpcStatus::Replied;
    default:
        return IpcStatus::Unhandled;
    }
}

// Command 4 gives the image size and command 0 reads from it. Messages in `fatal` pass through
// "%s" so that a percent sign in them is not taken as a format.
IpcStatus serve_storage(IpcCall& call) {
    const IpcMessage& q = call.request;
    const int pack = romfs_pack_state();
    std::string fatal;
    if (q.command == 4) {
        uint64_t size = 0;
        if (!romfs_image_size(pack, &size, &fatal)) return call.fail("%s", fatal.c_str());
        call.reply.domain(0, &size, sizeof size);
        return IpcStatus::Replied;
    }
    // A read needs 16 argument bytes, the offset at 0 and the length at 8, and exactly one B
    // descriptor for the output.
    if (q.command != 0 || q.b_count != 1 || q.arg_bytes() < 16)
        return call.fail("Unhandled storage command %u\n", q.command);
    const int64_t offset = static_cast<int64_t>(q.arg_u64(0));
    const int64_t length = static_cast<int64_t>(q.arg_u64(8));
    // The limit is cast to signed because an unsigned comparison would turn a negative length into
    // a huge one and log it.
    if (length > static_cast<int64_t>(kLongRomfsRead))
        nx::print(stderr, "RomFS read offset=%lld length=%lld\n", static_cast<long long>(offset),
                  static_cast<long long>(length));
    // Only lengths from 1 to out.size are probed; a negative or larger one goes on to
    // romfs_image_read, which receives both numbers.
    const GuestBuffer& out = q.b[0];
    // A buffer the guest cannot have is refused before anything is copied.
    if (length > 0 && static_cast<uint64_t>(length) <= out.size &&
        !guest_range_writable(out.address, static_cast<uint64_t>(length)))
        return call.fail("Malformed RomFS descriptor\n");
    if (!romfs_image_read(pack, host_pointer(out.address), out.size, offset, length, &fatal))
        return call.fail("%s", fatal.c_str());
    call.reply.domain(0);
    return IpcStatus::Replied;
}

// The path argument of a save file-system command, read without trusting
// the descriptor.
bool names_the_save(const IpcMessage& q) {
    // Twelve bytes are the 11 characters of the path and its zero. They are copied to a local
    // array, so the comparison never touches guest memory and an unreadable address simply means
    // no match.
    if (q.x_count < 1 || q.x[0].size < 12) return false;
    char path[12];
    if (!read_guest_quietly(q.x[0].address, path, sizeof path)) return false;
    return is_save_path(path, q.x[0].size);
}

uint32_t unsupported_save_command(uint32_t command) {
    nx::print(stderr, "Unhandled save filesystem command %u\n", command);
    return kFsResultInvalid;
}

IpcStatus serve_save_file_system(IpcCall& call) {
    const IpcMessage& q = call.request;
    IpcReply& r = call.reply;
    SaveFileSystem& fs = save_file_system();
    // Commit is handled before the path test because it uses no path argument; below that test it
    // could be refused for lacking one.
    if (q.command == 10) {
        r.domain(fs.commit());
        return IpcStatus::Replied;
    }
    if (!names_the_save(q)) {
        r.domain(kFsResultNotPlainFile);
        return IpcStatus::Replied;
    }
    // Unsupported commands and missing arguments still report a failed mount first.
    const auto unsupported = [&] {
        // With a good path, an unknown command returns the mount's error if there is one, and
        // otherwise kFsResultInvalid with a line in the log.
        const uint32_t mount = fs.mount();
        return mount != 0 ? mount : unsupported_save_command(q.command);
    };
    uint32_t result = 0;
    switch (q.command) {
    case 0:
        // The size is the second 64-bit argument, at byte 8, hence the 16 bytes.
        result = q.arg_bytes() >= 16 ? fs.create_file(static_cast<int64_t>(q.arg_u64(8)))
                                     : unsupported();
        break;
    case 1:
        result = fs.delete_file();
        break;
    // Success carries data and returns at once; a failure breaks out to the shared reply at the
    // end, which holds only the code.
    case 7: {
        uint32_t type = 0;
        result = fs.entry_type(&type);
        if (result == 0) {
            r.domain(0, &type, sizeof type);
            return IpcStatus::Replied;
        }
        break;
    }
    case 8: {
        if (q.arg_bytes() < 4) {
            result = unsupported();
            break;
        }
        uint32_t object = 0;
        // On success `object` is the new file's id, from 1000 to 1063, and serve_fsp sends later
        // requests with it to serve_save_file.
        result = fs.open_file(q.arg_u32(0), &object);
        if (result == 0) {
            r.domain_object(object);
            return IpcStatus::Replied;
        }
        break;
    }
    default:
        result = unsupported();
        break;
    }
    r.domain(result);
    return IpcStatus::Replied;
}

// The arguments of a read or write. A buffer that is not wholly guest memory
// the request may use counts as a missing one (an invalid argument), so a
// failed call never touches the guest's memory or the file.
SaveIo io_of(const IpcMessage& q, uint32_t count, const GuestBuffer& buffer, bool writing) {
    SaveIo io;
    io.option = q.arg_u32(0);
    io.offset = static_cast<int64_t>(q.arg_u64(8));
    io.size = q.arg_u64(16);
    io.buffer = host_pointer(buffer.address);
    io.buffer_size = buffer.size;
    // Only the bytes that can be used are probed: a size of 100 with a 64-byte buffer checks 64. A
    // write needs them readable, a read needs them writable, and with none used the address does
    // not matter.
    const uint64_t used = std::min(io.size, buffer.size);
    const bool usable = used == 0 || (writing ? guest_range_readable(buffer.address, used)
                                              : guest_range_writable(buffer.address, used));
    // Option, offset and size lie at bytes 0, 8 and 16, so a full request has 24 argument bytes.
    io.has_buffer = count == 1 && q.arg_bytes() >= 24 && usable;
    return io;
}

// Reads deliver through a B descriptor and writes take their data from an A descriptor.
IpcStatus serve_save_file(IpcCall& call) {
    const IpcMessage& q = call.request;
    IpcReply& r = call.reply;
    SaveFileSystem& fs = save_file_system();
    const uint32_t object = q.object;
    switch (q.command) {
    case 0: {
        uint64_t count = 0;
        const uint32_t result = fs.read(object, io_of(q, q.b_count, q.b[0], false), &count);
        if (result == 0)
            r.domain(0, &count, sizeof count);
        else
            r.domain(result);
        return IpcStatus::Replied;
    }
    case 1:
        r.domain(fs.write(object, io_of(q, q.a_count, q.a[0], true)));
        return IpcStatus::Replied;
    case 2:
        r.domain(fs.flush(object));
        return IpcStatus::Replied;
    case 3:
        // A missing size is passed on as a flag, so that it cannot be mistaken for a request for
        // size 0.
        r.domain(fs.set_size(object, static_cast<int64_t>(q.arg_u64(0)), q.arg_bytes() >= 8));
        return IpcStatus::Replied;
    case 4: {
        uint64_t size = 0;
        const uint32_t result = fs.get_size(object, &size);
        if (result == 0)
            r.domain(0, &size, sizeof size);
        else
            r.domain(result);
        return IpcStatus::Replied;
    }
    default:
        // An unknown command on an id with no open file reports the missing file, not the bad
        // command.
        r.domain(fs.is_open(object) ? kFsResultInvalid : kFsResultNotFound);
        return IpcStatus::Replied;
    }
}

} // namespace

IpcStatus serve_fsp(IpcCall& call) {
    const uint32_t object = call.request.object;
    if (!call.request.domain) return IpcStatus::Unhandled;
    if (object == kFsServiceObject) return serve_service_object(call);
    if (object == kRomfsStorageObject) return serve_storage(call);
    if (object == kSaveDataFileSystemObject) return serve_save_file_system(call);
    // The range is half open: 1000 + 64 gives 1063 as the last file id.
    if (object >= kFirstSaveFileObject && object < kFirstSaveFileObject + kSaveSlotCount)
        return serve_save_file(call);
    return IpcStatus::Unhandled;
}

void close_fsp_object(uint32_t, uint32_t object) {
    // Only save files hold a slot to free; closing the objects 1 to 3 does nothing.
    if (object >= kFirstSaveFileObject && object < kFirstSaveFileObject + kSaveSlotCount)
        close_save_file(object);
}

void install_fs_service() {
    register_service(kFspSrv, ServiceEntry{serve_fsp, close_fsp_object});
}

} // namespace nx::hle
