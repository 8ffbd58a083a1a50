// The mirror's hash tables against ordered maps and a plain list: random
// insertions and erasures over few keys (long probe runs, erasures inside
// them, growth), and random constants writes, forgotten buffers and purged
// instances over links that overlap by address and by offset, aligned and
// not.
#include "nx/fast/flat_table.h"
#include "nx/fast/model_mirror.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

using namespace nx::fast;

TEST(FlatTable, AgreesWithAnOrderedMap) {
    std::mt19937_64 random(7);
    FlatTable<uint64_t, uint64_t> table;
    std::map<uint64_t, uint64_t> expected;
    uint64_t again = 0;
    for (int step = 0; step < 20000; ++step) {
        // Few keys, most of them a multiple of 64 as guest addresses are.
        const uint64_t key = (random() % 200) * (random() % 4 == 0 ? 1 : 64);
        switch (random() % 4) {
        case 0:
        case 1:
            table[key] = step;
            expected[key] = step;
            break;
        case 2:
            EXPECT_EQ(table.erase(key), expected.erase(key) == 1);
            break;
        default: {
            const uint64_t odd = random() % 3;
            table.erase_if([&](uint64_t k, uint64_t& v) { return (k + v) % 3 == odd; });
            std::erase_if(expected,
                          [&](const auto& kv) { return (kv.first + kv.second) % 3 == odd; });
        }
        }
        ASSERT_EQ(table.size(), expected.size()) << step;
        // The key last looked up first, across the step's insert or erases:
        // the table answers it from the cell it kept unless a cell moved.
        for (uint64_t probe = 0; probe < 4; ++probe) {
            const uint64_t k = probe == 0 ? again : (random() % 200) * 64;
            again = k;
            const auto at = expected.find(k);
            const uint64_t* found = table.find(k);
            ASSERT_EQ(found != nullptr, at != expected.end()) << step;
            if (found) {
                ASSERT_EQ(*found, at->second) << step;
            }
        }
    }
    size_t visited = 0;
    table.for_each([&](uint64_t k, uint64_t& v) {
        ++visited;
        EXPECT_EQ(expected.at(k), v);
    });
    EXPECT_EQ(visited, expected.size());
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find(expected.empty() ? 0 : expected.begin()->first), nullptr);
}

struct Link {
    uint64_t buffer, offset, address, instance;
};

bool overlap(uint64_t a, uint64_t b) {
    return a < b + 64 && b < a + 64;
}

// The draw sites' constants write, on the links and on the list: every link
// overlapping the address, then every link of the buffer overlapping the
// offset, goes unless it is the one at this key and address being replaced;
// then the link is made.
void write(ConstantsLinks& links, std::vector<Link>& list, const Link& w, bool linking) {
    const auto replaced = [&](uint64_t buffer, uint64_t offset, uint64_t address) {
        return linking && buffer == w.buffer && offset == w.offset && address == w.address;
    };
    links.erase_overlapping_address(
        w.address, [&](const ConstantsLink& l) { return replaced(l.buffer, l.offset, l.address); });
    links.erase_overlapping_offset(w.buffer, w.offset, [&](const ConstantsLink& l) {
        return replaced(l.buffer, l.offset, l.address);
    });
    std::erase_if(list, [&](const Link& l) {
        const bool hit =
            overlap(l.address, w.address) || (l.buffer == w.buffer && overlap(l.offset, w.offset));
        return hit && !replaced(l.buffer, l.offset, l.address);
    });
    if (!linking) return;
    links.put(w.buffer, w.offset, w.address).record.instance = w.instance;
    bool held = false;
    for (Link& l : list)
        if (l.buffer == w.buffer && l.offset == w.offset) {
            l.instance = w.instance;
            held = true;
        }
    if (!held) list.push_back(w);
}

void expect_same(ConstantsLinks& links, const std::vector<Link>& list, int step) {
    ASSERT_EQ(links.size(), list.size()) << step;
    for (const Link& l : list) {
        const ConstantsLink* found = links.find(l.buffer, l.offset);
        ASSERT_NE(found, nullptr) << step;
        EXPECT_EQ(found->address, l.address) << step;
        EXPECT_EQ(found->record.instance, l.instance) << step;
        const LinkAddress* at = links.at_address(l.address);
        ASSERT_NE(at, nullptr) << step;
        EXPECT_EQ(at->buffer, l.buffer) << step;
        EXPECT_EQ(at->offset, l.offset) << step;
    }
    for (uint64_t buffer = 1; buffer <= 3; ++buffer) {
        bool any = false;
        for (const Link& l : list) any |= l.buffer == buffer;
        EXPECT_EQ(links.holds_buffer(buffer), any) << step;
    }
}

TEST(ConstantsLinks, AgreeWithAListOfOverlappingLinks) {
    std::mt19937_64 random(11);
    ConstantsLinks links;
    std::vector<Link> list;
    for (int step = 0; step < 20000; ++step) {
        // Long stretches with every write at a multiple of 64, where a write
        // looks only at its own granules, between stretches of any multiple
        // of 16.
        const uint64_t grain = (step / 500) % 2 == 0 ? 64 : 16;
        const Link w{1 + random() % 3, grain * (random() % (1024 / grain)),
                     0x10000 + grain * (random() % (2048 / grain)), 1 + random() % 4};
        switch (random() % 16) {
        case 0:
            links.erase_buffer(w.buffer);
            std::erase_if(list, [&](const Link& l) { return l.buffer == w.buffer; });
            break;
        case 1:
            links.erase_instance(w.instance);
            std::erase_if(list, [&](const Link& l) { return l.instance == w.instance; });
            break;
        default:
            write(links, list, w, random() % 8 != 0);
        }
        expect_same(links, list, step);
        if (HasFatalFailure()) return;
    }
}

} // namespace
