// Kernel call numbers the game's SDK issues, as they arrive in nx::handle_svc.
#pragma once

#include <cstdint>

namespace nx::svc {

inline constexpr uint32_t kSetHeapSize = 0x01;
// The window receives a copy of the source, which stays inaccessible until kUnmapMemory copies the
// data back.
inline constexpr uint32_t kMapMemory = 0x04;
inline constexpr uint32_t kUnmapMemory = 0x05;
inline constexpr uint32_t kQueryMemory = 0x06;
// With no case in either switch, this number reaches handle_thread_svc through the default of
// serve_by_number unless an earlier stage claims it.
inline constexpr uint32_t kCreateThread = 0x08;
inline constexpr uint32_t kStartThread = 0x09;
inline constexpr uint32_t kExitThread = 0x0A;
inline constexpr uint32_t kSleepThread = 0x0B;
inline constexpr uint32_t kGetThreadPriority = 0x0C;
inline constexpr uint32_t kSetThreadPriority = 0x0D;
inline constexpr uint32_t kGetThreadCoreMask = 0x0E;
inline constexpr uint32_t kSetThreadCoreMask = 0x0F;
inline constexpr uint32_t kGetCurrentProcessorNumber = 0x10;
inline constexpr uint32_t kClearEvent = 0x12;
inline constexpr uint32_t kMapSharedMemory = 0x13;
// Handles run from 400 to 431 and closing one frees no slot, so the 33rd valid request gets
// kResultOutOfResource.
inline constexpr uint32_t kCreateTransferMemory = 0x15;
// Thread and transfer-memory handles are tried first; other handles go on to the synchronisation
// stage.
inline constexpr uint32_t kCloseHandle = 0x16;
inline constexpr uint32_t kResetSignal = 0x17;
inline constexpr uint32_t kWaitSynchronization = 0x18;
inline constexpr uint32_t kCancelSynchronization = 0x19;
inline constexpr uint32_t kArbitrateLock = 0x1A;
inline constexpr uint32_t kArbitrateUnlock = 0x1B;
inline constexpr uint32_t kWaitProcessWideKeyAtomic = 0x1C;
inline constexpr uint32_t kSignalProcessWideKey = 0x1D;
inline constexpr uint32_t kConnectToNamedPort = 0x1F;
inline constexpr uint32_t kSendSyncRequest = 0x21;
inline constexpr uint32_t kGetThreadId = 0x25;
inline constexpr uint32_t kBreak = 0x26;
inline constexpr uint32_t kGetInfo = 0x29;
// Takes only ranges inside the alias region; a host failure ends the process directly instead of
// returning false.
inline constexpr uint32_t kMapPhysicalMemory = 0x2C;
inline constexpr uint32_t kUnmapPhysicalMemory = 0x2D;
inline constexpr uint32_t kWaitForAddress = 0x34;
inline constexpr uint32_t kSignalToAddress = 0x35;

} // namespace nx::svc
