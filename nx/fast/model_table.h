// Which guest objects are live character-model instances and which character
// model object is bound to which known model file. The hooks in the game's
// own code fill and empty the table; the character-model mirror checks
// everything it keeps against the stamps drawn here, so that any holder of an
// old stamp can tell that something changed.
//
// Every operation runs with the mirror lock held (model_mirror.h) and takes
// no lock itself. Guest memory is read only through the read function a
// caller passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nx::fast {

// A read of guest memory that answers false instead of faulting.
using GuestReadFunction = bool (*)(uint64_t address, void* destination, uint64_t size);

// Draws the counter's value and advances it; once it would reach 2^64 - 1 it
// drops to 0 and yields 0 for ever, and every check that needs a stamp fails.
// Inline: the draw sites draw a stamp or two an upload.
inline uint64_t take_generation(uint64_t& counter) {
    if (counter >= 1 && counter <= UINT64_MAX - 1) return counter++;
    counter = 0;
    return 0;
}

inline constexpr uint64_t kInstanceClassFirst = 0x70009f6d98;
inline constexpr uint64_t kInstanceClassSecond = 0x70009f7b88;
inline constexpr uint64_t kListClassFirst = 0x70009f6ea0;
inline constexpr uint64_t kListClassSecond = 0x70009f7c18;
inline constexpr uint64_t kInnerClass = 0x70009f6ae0;
inline constexpr uint64_t kOwnerClass = 0x70009f5a10;
inline constexpr uint64_t kManagerPointerFirst = 0x7000cca2c8;
inline constexpr uint64_t kManagerPointerSecond = 0x7000cca408;
inline constexpr uint64_t kListHeadOffsetFirst = 0x970;
inline constexpr uint64_t kListHeadOffsetSecond = 0xa00;
inline constexpr uint64_t kKindAddressFirst = 0x70000b0fb0;
inline constexpr uint64_t kKindAddressSecond = 0x70000a1be8;

// Offsets into the character model object.
inline constexpr uint64_t kOwnerResource = 1128;
inline constexpr uint64_t kOwnerRootParent = 1192;
inline constexpr uint64_t kOwnerActive = 1104;
inline constexpr uint64_t kOwnerNumbers = 1440;

struct ModelIdentity {
    uint64_t manager;
    uint64_t list_head;
    uint64_t node;
    uint64_t list_end;
    uint64_t instance;
    uint64_t instance_inner;
    uint64_t instance_data;
    uint64_t owner;
    uint64_t resource;
    uint64_t root_node;
    uint64_t root_parent;
    uint64_t instance_class;
    uint64_t inner_class;
    uint64_t list_class;
    uint64_t owner_class;
    int32_t number;
    int32_t variant;
    int32_t form;
    int32_t listed;
    int32_t active;
    bool operator==(const ModelIdentity&) const = default;
};
static_assert(offsetof(ModelIdentity, number) == 120 && offsetof(ModelIdentity, active) == 136);

struct KnownModelFile {
    int32_t number;
    int32_t variant;
    int32_t form;
    const char* name;
    uint32_t name_length;
    uint16_t nodes;
    uint16_t meshes;
    uint16_t hidden;
    uint16_t drawn;
    uint64_t pass_records;
    uint64_t palette_count;
    uint8_t file_kind;
    uint8_t model_kind;
};

inline constexpr size_t kKnownModelFiles = 43;
extern const std::array<KnownModelFile, kKnownModelFiles> known_model_files;
// The row's place in the catalogue; -1 for none or a row outside it.
int known_model_row(const KnownModelFile* row);

// The only row with these numbers whose two kind bytes are the kind; none
// when no row or two rows match.
const KnownModelFile* find_known_model_file(int32_t number, int32_t variant, int32_t form,
                                            uint8_t kind);
// The same, with the row's name equal to the text byte for byte.
const KnownModelFile* find_known_model_file(int32_t number, int32_t variant, int32_t form,
                                            std::string_view name, uint8_t kind);
// The first answer, asked first of a row the caller already holds (a
// slot's file): the catalogue never changes, so a held row that matches and
// shares its numbers and kind with no other row is the answer without the
// walk over every row.
const KnownModelFile* find_known_model_file(int32_t number, int32_t variant, int32_t form,
                                            uint8_t kind, const KnownModelFile* held);

struct ModelRecord {
    uint64_t key; // the model instance; 0 = free
    uint64_t claim_stamp;
    uint64_t change_stamp;
    uint64_t identity_stamp;
    uint64_t refresh_stamp; // one smoothing step each
    ModelIdentity identity;
};

struct ModelBinding {
    uint64_t key;         // the character model object; 0 = free
    uint64_t claim_stamp; // also the token of a second-kind binding
    uint64_t data_stamp;
    uint64_t data; // the model resource
    const KnownModelFile* file;
    uint8_t data_valid;
    uint64_t attachment;
    uint8_t attachment_valid;
    uint64_t pending_data;
};

inline constexpr size_t kModelTableEntries = 256;

struct ModelObjectTable {
    std::array<ModelRecord, kModelTableEntries> records{};
    std::array<ModelBinding, kModelTableEntries> bindings{};
    uint64_t generation = 1;
};

// The one table, kept for the life of the process: guest threads still run
// the hooks while the process ends.
ModelObjectTable& model_object_table();
// Clears every record and binding; the counter stays.
void reset_model_object_table();

template <size_t N> struct GuestAddressList {
    std::array<uint64_t, N> items{};
    size_t count = 0;
    void push(uint64_t value) {
        if (count < N) items[count++] = value;
    }
    bool contains(uint64_t value) const {
        for (size_t i = 0; i < count; ++i)
            if (items[i] == value) return true;
        return false;
    }
};

ModelRecord* find_model_record(uint64_t instance);
void claim_model_record(uint64_t instance);
void free_model_record(uint64_t instance);
void restamp_model_record(uint64_t instance);
void release_owner_records(uint64_t owner);
GuestAddressList<kModelTableEntries> collect_owned_instances(uint64_t owner);

ModelBinding* find_model_binding(uint64_t object);
void bind_first_kind_file(uint64_t object, uint64_t resource, int32_t number, int32_t variant,
                          int32_t form, bool confirmed);
void bind_second_kind_file(uint64_t object, const KnownModelFile* row);
const KnownModelFile* second_kind_row(uint64_t object);
uint64_t second_kind_token(uint64_t object);
bool attachment_matches(uint64_t object, uint64_t attachment);
bool set_attachment(uint64_t object, uint64_t attachment, uint64_t token);
bool set_binding_data(uint64_t object, uint64_t resource, uint64_t token);

// False, with an all-zero identity, on any failed read or check.
bool read_model_identity(GuestReadFunction read, uint64_t owner, uint64_t instance, uint64_t node,
                         uint64_t list_end, ModelIdentity& out);
bool validate_model_identity(const ModelIdentity& identity);
int identity_kind(const ModelIdentity& identity);
const KnownModelFile* identity_file_row(const ModelIdentity& identity);
bool store_model_identity(const ModelIdentity& identity);
// The record's identity, provided one was stored.
const ModelIdentity* stored_model_identity(uint64_t instance);

struct CaptureKey {
    ModelIdentity identity;
    uint64_t record_claim_stamp;
    uint64_t binding_claim_stamp;
    uint64_t binding_data_stamp;
    uint64_t identity_stamp;
    uint64_t change_stamp;
    bool operator==(const CaptureKey&) const = default;
};

// False, with an all-zero key, unless record, binding and identity agree.
bool make_capture_key(const ModelIdentity& identity, CaptureKey& out);
// The key of the stored identity and the record's refresh stamp.
bool current_capture_key(uint64_t instance, CaptureKey& key, uint64_t& refresh);
// Spends the refresh: one refresh serves one smoothing step.
bool consume_refresh(const CaptureKey& key, uint64_t refresh, const ModelIdentity& identity,
                     CaptureKey& out);

struct PairStamps {
    uint64_t record_claim;
    uint64_t binding_claim;
    uint64_t binding_data;
    bool operator==(const PairStamps&) const = default;
};
bool pair_stamps(uint64_t instance, uint64_t object, PairStamps& out);
bool pair_stamps_unchanged(uint64_t instance, uint64_t object, const PairStamps& stamps);

// Whether a first-kind file the game loads for an object with these numbers
// is the catalogue's: its guest name must be the row's, terminated right
// after. Runs before the hook takes the lock.
bool first_kind_file_confirmed(GuestReadFunction read, uint64_t name_address, int32_t number,
                               int32_t variant, int32_t form);
// The catalogue row of a second-kind file, from the object's class and
// numbers and the guest name; none when any read or the match fails.
const KnownModelFile* second_kind_file_row(GuestReadFunction read, uint64_t object,
                                           uint64_t name_address);

} // namespace nx::fast
