#include "nx/options/slot_text.h"

#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pc_page_state.h"

#include <cstring>

namespace nx::options {
namespace {

constexpr char16_t kReplacement = 0xfffd;

// The code point of the sequence at `p`, and its length; an invalid lead,
// a missing or wrong continuation, an overlong form, a surrogate or a value
// past U+10FFFF takes one byte and gives U+FFFD.
char32_t decode_one(const unsigned char* p, int* length) {
    const unsigned char lead = p[0];
    *length = 1;
    if (lead < 0x80) return lead;
    int n = 0;
    char32_t c = 0;
    char32_t least = 0;
    if ((lead & 0xe0) == 0xc0) {
        n = 1, c = lead & 0x1f, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        n = 2, c = lead & 0x0f, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        n = 3, c = lead & 0x07, least = 0x10000;
    } else {
        return kReplacement;
    }
    for (int i = 1; i <= n; ++i) {
        if ((p[i] & 0xc0) != 0x80) return kReplacement; // also stops at the terminator
        c = (c << 6) | (p[i] & 0x3f);
    }
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return kReplacement;
    *length = n + 1;
    return c;
}

} // namespace

void utf8_to_slot_text(const char* text, char16_t (&out)[kTextUnits]) {
    std::memset(out, 0, sizeof out);
    if (text == nullptr) return;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    int units = 0;
    while (*p != 0) {
        int length = 1;
        const char32_t c = decode_one(p, &length);
        if (c >= 0x10000) {
            if (units + 2 > kTextUnits - 1) break;
            const char32_t v = c - 0x10000;
            out[units++] = static_cast<char16_t>(0xd800 + (v >> 10));
            out[units++] = static_cast<char16_t>(0xdc00 + (v & 0x3ff));
        } else {
            if (units + 1 > kTextUnits - 1) break;
            out[units++] = static_cast<char16_t>(c);
        }
        p += length;
    }
}

void release_text_object(const GuestContext& ctx, uint64_t holder) {
    if (read<uint64_t>(holder) == 0) return;
    const uint64_t app = call_guest(ctx, kApplicationObject, {}).x0;
    const uint64_t owner = app != 0 ? read<uint64_t>(app + kTextOwnerMember) : 0;
    // Without the game's owner the object cannot be released; forgetting it
    // leaks one object, where releasing it elsewhere would corrupt the game.
    if (owner != 0) call_guest_virtual(ctx, owner, kReleaseTextSlot, {holder});
    write<uint64_t>(holder, 0);
}

uint64_t cached_text_object(const GuestContext& ctx, TextSlot& s, const char* text) {
    char16_t wanted[kTextUnits];
    utf8_to_slot_text(text, wanted);
    if (s.object == 0 || std::memcmp(s.text, wanted, sizeof wanted) != 0) {
        release_text_object(ctx, reinterpret_cast<uint64_t>(&s.object));
        std::memcpy(s.text, wanted, sizeof wanted);
        s.object = call_guest(ctx, kMakeTextObject, {reinterpret_cast<uint64_t>(s.text), 1, 0}).x0;
    }
    return s.object;
}

void draw_slot_text(const GuestContext& ctx, int slot, const char* text, float x, float y,
                    float scale, uint32_t colour) {
    if (slot < 0 || slot >= kTextSlotCount) return;
    const uint64_t object = cached_text_object(ctx, pc_page_state().text_slots[slot], text);
    if (object == 0) return;
    call_guest_virtual(ctx, object, kTextDrawSlot,
                       {colour, static_cast<uint64_t>(static_cast<int64_t>(x)),
                        static_cast<uint64_t>(static_cast<int64_t>(y)), 1, 0},
                       {x, y, 0.0f, scale, scale, 1.0f});
}

} // namespace nx::options
