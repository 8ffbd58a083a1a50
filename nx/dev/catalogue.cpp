/*
 * Answers questions about start destinations from a single table, chosen afresh by each call: the
 * built-in array, or the rows a test has put in its place. Queries by index go straight to the
 * row, while queries by id scan through row_of. copy_destination fills a self-contained record,
 * whereas find_destination copies the row with its pointers and then lays a test's override over
 * the three references.
 */
#include "nx/dev/catalogue.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace nx::dev {

// Written at build time from destinations.tsv (catalogue_table.cpp).
extern const CatalogueRow kBuiltInCatalogue[];
extern const size_t kBuiltInCatalogueSize;

namespace {

struct Table {
    const CatalogueRow* rows;
    size_t count;
};

// The has_ flags keep a null reference apart from an empty string, which std::string alone cannot
// do.
struct ReferenceOverride {
    std::mutex lock;
    uint32_t id = 0;
    std::string source, entry, digest;
    bool has_source = false, has_entry = false, has_digest = false;
};

// The table in use: the built-in one unless a test put its own in place.
std::atomic<const CatalogueRow*> replaced_rows{nullptr};
std::atomic<size_t> replaced_count{0};
std::atomic<bool> overridden{false};

ReferenceOverride& reference_override() {
    static ReferenceOverride o;
    return o;
}

Table table() {
    // Pairs with the release store in replace_catalogue_for_test: a reader that sees the test's
    // rows also sees the count stored before them.
    if (const CatalogueRow* rows = replaced_rows.load(std::memory_order_acquire))
        return {rows, replaced_count.load(std::memory_order_relaxed)};
    return {kBuiltInCatalogue, kBuiltInCatalogueSize};
}

// Lookup is a scan in table order; ids are unique, so the first match is the
// only one.
const CatalogueRow* row_of(uint32_t id) {
    const Table t = table();
    for (size_t i = 0; i < t.count; ++i)
        if (static_cast<uint32_t>(t.rows[i].destination_id) == id) return &t.rows[i];
    return nullptr;
}

// Clears the whole buffer first, so a short or null text leaves only zeros behind it. At most
// capacity - 1 bytes are copied, which keeps the last byte zero: a 128-byte title holds up to 127
// bytes of text.
void copy_text(char* out, size_t capacity, const char* text) {
    std::memset(out, 0, capacity);
    if (text) std::strncpy(out, text, capacity - 1);
}

} // namespace

size_t destination_count() {
    return table().count;
}

bool copy_destination(size_t index, DestinationRecord* out) {
    const Table t = table();
    if (!out || index >= t.count) return false;
    const CatalogueRow& row = t.rows[index];
    out->version = 1;
    out->destination_id = row.destination_id;
    out->kind = row.kind;
    out->flags = row.flags;
    out->checkpoint_slot = row.checkpoint_slot;
    out->day = row.day;
    out->stage = row.stage;
    out->floor = row.floor;
    out->reserved[0] = out->reserved[1] = -1;
    copy_text(out->title, sizeof out->title, row.title);
    copy_text(out->description, sizeof out->description, row.description);
    return true;
}

int32_t destination_kind_of(uint32_t id) {
    const CatalogueRow* row = row_of(id);
    return row ? row->kind : 0;
}

bool find_destination(uint32_t id, CatalogueRow* out) {
    const CatalogueRow* row = row_of(id);
    if (!row) return false;
    // A null out makes this a plain test of whether the id exists.
    if (!out) return true;
    *out = *row;
    // The flag spares ordinary lookups the lock; it is set only while an override with a nonzero
    // id is in force.
    if (overridden.load(std::memory_order_acquire)) {
        ReferenceOverride& o = reference_override();
        std::lock_guard hold(o.lock);
        if (o.id == id) {
            // The override's strings live until the next override.
            out->authoring_source = o.has_source ? o.source.c_str() : nullptr;
            // A reference the override left null hides the row's own one; it does not fall back to
            // it.
            out->checkpoint_entry = o.has_entry ? o.entry.c_str() : nullptr;
            out->checkpoint_digest = o.has_digest ? o.digest.c_str() : nullptr;
        }
    }
    return true;
}

void replace_catalogue_for_test(const CatalogueRow* rows, size_t count) {
    replaced_count.store(rows ? count : 0, std::memory_order_relaxed);
    replaced_rows.store(rows, std::memory_order_release);
}

void override_references_for_test(uint32_t id, const char* authoring_source,
                                  const char* checkpoint_entry, const char* checkpoint_digest) {
    ReferenceOverride& o = reference_override();
    std::lock_guard hold(o.lock);
    o.id = id;
    o.has_source = authoring_source != nullptr;
    o.has_entry = checkpoint_entry != nullptr;
    o.has_digest = checkpoint_digest != nullptr;
    o.source = authoring_source ? authoring_source : "";
    o.entry = checkpoint_entry ? checkpoint_entry : "";
    o.digest = checkpoint_digest ? checkpoint_digest : "";
    // Set last, once the strings are in place. An id of 0 turns the override off.
    overridden.store(id != 0, std::memory_order_release);
}

} // namespace nx::dev
