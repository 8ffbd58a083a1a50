// The tutorial message rewrite: the English messages of seven tutorial
// families are rebuilt around the player's bindings, each rebuilt message
// kept in a small per-thread ring the game reads from.
#include "nx/plat/tutorial.h"

#include "nx/core/env_switch.h"
#include "nx/plat/prompt_input.h"
#include "nx/plat/voice_cut.h"
#include "nx/settings/settings.h"

#include <windows.h>

#include "nx/core/console.h"
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nx::plat {

namespace {

namespace st = nx::settings;

constexpr size_t kMessageUnitLimit = 1023;
constexpr unsigned kTraceLines = 80;
constexpr size_t kRingSlots = 8;
// Room for the longest rebuilt message with the longest names, twice over.
constexpr size_t kSlotUnits = 512;

// One row per family: a message must carry one of `ids` and its plain text must begin with one of
// `prefixes` to be rebuilt. `rebuilt_id` then replaces the id in the new message's header.
struct Family {
    int family;
    std::initializer_list<uint16_t> ids;
    std::initializer_list<const char*> prefixes;
    uint16_t rebuilt_id;
};

// Each rebuilt_id is itself one of its row's ids. 10054, for example, comes back as 10056.
const Family kFamilies[] = {
    {1, {10054, 10055, 10056}, {"You can grab"}, 10056},
    {2, {10058, 10059, 10060}, {"If you make a mistake"}, 10060},
    {3, {10063, 10064, 10065}, {"If you can't figure out"}, 10065},
    {4, {18556, 18558}, {"Press the X Button", "You can take your phone"}, 18558},
    {5, {18549, 18554}, {"Enjoy your time", "Spend some time"}, 18554},
    {6,
     {18550, 18553, 18555, 48007},
     {"Furthermore,", "You can open menus", "If you press START"},
     18555},
    {7, {40560}, {"Press X to find out!"}, 40560},
};

const Family* family_of(uint16_t id) {
    for (const Family& f : kFamilies)
        for (uint16_t candidate : f.ids)
            if (candidate == id) return &f;
    return nullptr;
}

// Each byte becomes one unit, without UTF-8 decoding. The unsigned cast keeps a byte such as 0x80
// from sign-extending to 0xFF80.
std::u16string widen(std::string_view text) {
    std::u16string wide;
    wide.reserve(text.size());
    for (char c : text) wide.push_back(static_cast<unsigned char>(c));
    return wide;
}

// Adds four units around the text. kMarkTag announces one parameter, so message_plain_text skips
// both the tag and the open or close value and leaves the text alone.
std::u16string marked(const std::u16string& text) {
    std::u16string out{kMarkTag, kMarkOpen};
    out += text;
    out += kMarkTag;
    out += kMarkClose;
    return out;
}

std::u16string marked(std::string_view text) {
    return marked(widen(text));
}

// An action outside the table gives key 0 instead of reading past the array.
uint16_t key_of(const TutorialBindings& b, int action) {
    return action >= 0 && action < st::kActionCount ? b.keys[static_cast<size_t>(action)] : 0;
}

// The keys are listed up, left, down, right, so W, A, S and D bindings read in that order. Any
// controller layout gets the fixed phrase, whatever its map says.
std::u16string movement_phrase(const TutorialBindings& b) {
    if (b.layout_kind != 0) return u"the directional buttons";
    return u"the " + key_display_name(key_of(b, st::kMoveUp)) + u", " +
           key_display_name(key_of(b, st::kMoveLeft)) + u", " +
           key_display_name(key_of(b, st::kMoveDown)) + u" and " +
           key_display_name(key_of(b, st::kMoveRight)) + u" keys";
}

bool begins_with(const std::u16string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= text.size() || text[i] != static_cast<unsigned char>(prefix[i])) return false;
    return true;
}

// For the console only: line breaks become spaces so that the message stays on one line, and units
// above 127 become question marks.
std::string ascii_of(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t u : text) out.push_back(u == u'\n' ? ' ' : u > 127 ? '?' : static_cast<char>(u));
    return out;
}

// The calling fiber's ring, made at its first rewrite and freed by the
// slot's callback when the fiber or its thread ends: never a thread_local,
// whose destructor mingw would run after freeing its memory.
struct TutorialRing {
    char16_t slots[kRingSlots][kSlotUnits];
    // Counts rewrites and is never reset. Its wrap at 2^32 is a multiple of 8, so the slot order
    // goes on unbroken.
    uint32_t counter;
};

// Rings alive, so that a ring a thread fails to give back shows.
std::atomic<size_t> g_live_rings{0};

void WINAPI free_ring(void* ring) {
    delete static_cast<TutorialRing*>(ring);
    g_live_rings.fetch_sub(1);
}

TutorialRing* thread_ring() {
    // Allocated once for the process. A failed allocation is remembered too, and every later call
    // then returns null and leaves messages as they were.
    static const DWORD slot = FlsAlloc(free_ring);
    if (slot == FLS_OUT_OF_INDEXES) return nullptr;
    if (auto* ring = static_cast<TutorialRing*>(FlsGetValue(slot))) return ring;
    auto* ring = new TutorialRing{};
    // A ring that was not stored would never reach free_ring, so it is deleted here, before it has
    // been counted.
    if (!FlsSetValue(slot, ring)) {
        delete ring;
        return nullptr;
    }
    g_live_rings.fetch_add(1);
    return ring;
}

std::atomic<unsigned> g_trace_count{0};

// switch VORELIN_TUTORIAL_TRACE [off]: Present: up to 80 lines tracing the tutorial messages the
// game's builders hand to the rewriting.
void trace_call(const char16_t* message) {
    // The trace reads six units before any check of the message, so with the switch on the message
    // must be at least that long.
    if (!nx::env::present("VORELIN_TUTORIAL_TRACE")) return;
    // A plain count: concurrent calls may lose one, which only lets a line
    // or two more through.
    const unsigned before = g_trace_count.load(std::memory_order_relaxed);
    g_trace_count.store(before + 1, std::memory_order_relaxed);
    if (before >= kTraceLines) return;
    nx::print(stdout, "Tutorial builder trace: %04x %04x %04x %04x %04x %04x\n", message[0],
              message[1], message[2], message[3], message[4], message[5]);
    std::fflush(stdout);
}

} // namespace

// Reads layout, map and keys once. The text and the voice cut both work from this one copy, so a
// settings change in between cannot make them disagree.
TutorialBindings take_tutorial_bindings() {
    TutorialBindings b;
    b.layout_kind = layout_kind();
    b.gamepad_map = st::gamepad_map();
    for (int a = 0; a < st::kActionCount; ++a) b.keys[static_cast<size_t>(a)] = bound_key(a);
    return b;
}

// On keyboard and mouse the codes 1, 2, 4, 5 and 6 are mouse buttons; 3 and the rest are named as
// keys. Wheel codes have no case here, so binding_phrase handles them before calling.
std::u16string control_phrase(const TutorialBindings& b, int action) {
    if (b.layout_kind == 0) {
        switch (key_of(b, action)) {
        case 1:
            return u"the " + marked("Left Mouse Button");
        case 2:
            return u"the " + marked("Right Mouse Button");
        case 4:
            return u"the " + marked("Middle Mouse Button");
        case 5:
            return marked("Mouse Button 4");
        case 6:
            return marked("Mouse Button 5");
        default:
            return u"the " + marked(key_display_name(key_of(b, action)) + u" key");
        }
    }
    // The map holds four bits per action: action 10 sits at bit 40. The modulo keeps the shift
    // below 64, past which it would be undefined.
    const unsigned shift = (4u * static_cast<unsigned>(action)) % 64u;
    const auto button = static_cast<uint32_t>(b.gamepad_map >> shift) & 0xF;
    return u"the " + marked(std::string(button_name(b.layout_kind, button)) + " button");
}

// The wheel needs another verb than "press". Its codes count only under layout 0, since
// controllers take their button from the map and not from `keys`.
std::u16string binding_phrase(const TutorialBindings& b, int action) {
    if (b.layout_kind == 0 && key_of(b, action) == st::kWheelDown)
        return u"scroll the " + marked("mouse wheel down");
    if (b.layout_kind == 0 && key_of(b, action) == st::kWheelUp)
        return u"scroll the " + marked("mouse wheel up");
    return u"press " + control_phrase(b, action);
}

// Every binding phrase starts with a lower-case verb, so it must follow an introduction within the
// sentence. The line breaks are still '\n' here; rewrite_tutorial_message turns them into the
// game's zero units.
std::u16string tutorial_sentence(int family, const TutorialBindings& b) {
    auto B = [&](int action) { return binding_phrase(b, action); };
    switch (family) {
    case 1:
        return u"To grab onto a block, " + B(st::kGrab) + u".\nMove it with " + movement_phrase(b) +
               u".";
    case 2:
        return u"If you make a mistake moving a block, you can " + B(st::kPreviousTab) +
               u" to UNDO it!";
    case 3:
        return u"If you can't figure out how to proceed, " + B(st::kNextTab) +
               u" to enable Autoplay.";
    case 4:
        return u"To open the cellphone and check your mail, " + B(st::kPhone) + u".";
    case 5:
        return u"Enjoy your time here.\nTo have a drink, " + B(st::kItem) +
               u".\nTo get up and walk around, " + B(st::kCancel) + u".";
    case 6:
        return u"To open the menu, " + B(st::kPause) + u".";
    case 7:
        return u"To find out, " + B(st::kGrab) + u"!";
    default:
        return {};
    }
}

std::u16string message_plain_text(const char16_t* message) {
    std::u16string text;
    size_t i = 0;
    while (i < kMessageUnitLimit) {
        const char16_t unit = message[i];
        // Tested before the tag mask, because the end unit 0xD821 matches that mask as well and
        // would be skipped as a tag without parameters.
        if (unit == kMessageEnd) return text;
        if ((unit & 0xF800) == 0xD800) {
            // Steps over the tag and its parameters unread, so a parameter of 0 is not taken for a
            // line break. For 0xDA61 the count is 2 and the walk moves on three units.
            i += 1 + ((unit >> 8) & 7);
            continue;
        }
        text.push_back(unit == 0 ? u'\n' : unit);
        ++i;
    }
    // Without an end unit the text gathered so far is dropped, and the empty result makes the
    // rewrite leave the message alone.
    return {};
}

// Checks the header, id and English opening, builds the new message, then copies it into the ring.
// Each refusal returns the address it was given, so the game shows its own message.
uint64_t rewrite_tutorial_message(uint64_t address) {
    if (address == 0) return 0;
    const auto* message = reinterpret_cast<const char16_t*>(address);
    trace_call(message);
    if (message[0] != kMessageStart || message[1] != kMessageIdTag) return address;
    const uint16_t id = message[2];
    const Family* family = family_of(id);
    if (!family) return address;

    const TutorialBindings bindings = take_tutorial_bindings();
    const std::u16string plain = message_plain_text(message);
    // The ids alone do not tell the language, so one of the family's English openings must match.
    bool english = false;
    for (const char* prefix : family->prefixes) english = english || begins_with(plain, prefix);
    if (plain.empty() || !english) return address;

    // The header keeps the second id parameter, message[3], and changes only the id. Source 10054
    // gives 0xD841, 0xDA61, 10056, message[3], 0xD901, 1.
    std::u16string rebuilt{kMessageStart, kMessageIdTag, family->rebuilt_id,
                           message[3],    kMarkTag,      kMarkClose};
    for (char16_t unit : tutorial_sentence(family->family, bindings))
        rebuilt.push_back(unit == u'\n' ? 0 : unit);
    rebuilt.push_back(0);
    rebuilt.push_back(kMessageEnd);
    TutorialRing* ring = thread_ring();
    // A message too long for a slot is refused whole, since a cut one would lose its end unit.
    if (!ring || rebuilt.size() > kSlotUnits) return address;

    // Armed only once nothing can refuse the rewrite any more, so that the spoken name is not cut
    // while the original text is shown.
    arm_voice_cut(family->family, bindings);
    // The tenth rewrite has counter 9 and reuses slot 1. Whatever an older, longer message left
    // behind lies after the new end unit and is not read.
    char16_t* slot = ring->slots[ring->counter % kRingSlots];
    rebuilt.copy(slot, rebuilt.size());
    ++ring->counter;
    nx::print(stdout, "Tutorial input snapshot: source=%u voice=%u layout=%u text=%s\n",
              static_cast<unsigned>(id), static_cast<unsigned>(family->rebuilt_id),
              static_cast<unsigned>(bindings.layout_kind),
              ascii_of(message_plain_text(slot)).c_str());
    std::fflush(stdout);
    return reinterpret_cast<uint64_t>(slot);
}

size_t live_tutorial_rings() {
    return g_live_rings.load();
}

} // namespace nx::plat
