/*
 * Decides whether a guest character model is one of the known files, and issues the stamped keys
 * that let a capture notice when it changed. Two host tables work together: records keyed by
 * instance, and bindings keyed by owner object. An instance is claimed and its owner bound to a
 * file first; then an identity read from guest memory is stored in the record, but only if the
 * binding names the same file and resource. A capture key joins the stamps of both sides, and a
 * refresh stamp lets each store be consumed once. The functions take no lock themselves, so
 * callers must already hold the one that covers the object table.
 */
#include "nx/fast/model_table.h"

#include <cstring>
#include <new>

namespace nx::fast {

namespace {

// The pass count is derived, three per drawn mesh: row 0 draws 19 meshes and so has 57 passes. One
// kind fills both kind fields. The row keeps only the name's pointer and length, so the name must
// have static storage, as a literal does.
constexpr KnownModelFile row(int32_t number, int32_t variant, int32_t form, std::string_view name,
                             uint16_t nodes, uint16_t meshes, uint16_t hidden, uint16_t drawn,
                             uint64_t palette_count, uint8_t kind) {
    return KnownModelFile{
        number,        variant, form,   name.data(), static_cast<uint32_t>(name.size()),
        nodes,         meshes,  hidden, drawn,       uint64_t{3} * drawn,
        palette_count, kind,    kind};
}

} // namespace

// In each row the hidden and drawn counts add up to the meshes, as 15 + 19 = 34 in row 0. The
// largest figures equal the mirror's limits: 218 nodes in row 2, then 47 meshes with 29 drawn,
// hence 87 passes, in rows 23 and 24. A larger row needs those constants raised with it.
const std::array<KnownModelFile, kKnownModelFiles> known_model_files = {{
    row(3, 0, 1, "character/03/c03_00.GFS", 163, 34, 15, 19, 121, 1),      // 0
    row(8, 0, 1, "character/08/c08_00.GFS", 137, 24, 16, 8, 184, 1),       // 1
    row(9, 0, 1, "character/09/c09_00.GFS", 218, 46, 31, 15, 190, 1),      // 2
    row(7, 4, 1, "character/07/c07_04.GFS", 172, 27, 18, 9, 110, 1),       // 3
    row(51, 0, 1, "character/51/c51_00.GFS", 149, 23, 18, 5, 196, 1),      // 4
    row(66, 0, 1, "character/66/c66_00.GFS", 145, 21, 19, 2, 196, 1),      // 5
    row(81, 0, 2, "character/81/c81_00.GFS", 119, 19, 15, 4, 143, 1),      // 6
    row(50, 0, 1, "character/50/c50_00.GFS", 130, 14, 10, 4, 91, 1),       // 7
    row(50, 6, 1, "character/50/c50_06.GFS", 130, 14, 10, 4, 91, 1),       // 8
    row(52, 0, 1, "character/52/c52_00.GFS", 172, 16, 14, 2, 119, 1),      // 9
    row(52, 6, 1, "character/52/c52_06.GFS", 172, 16, 14, 2, 119, 1),      // 10
    row(53, 0, 1, "character/53/c53_00.GFS", 132, 14, 11, 3, 90, 1),       // 11
    row(53, 6, 1, "character/53/c53_06.GFS", 132, 14, 11, 3, 90, 1),       // 12
    row(54, 0, 1, "character/54/c54_00.GFS", 145, 17, 15, 2, 103, 1),      // 13
    row(54, 6, 1, "character/54/c54_06.GFS", 145, 17, 15, 2, 103, 1),      // 14
    row(55, 0, 1, "character/55/c55_00.GFS", 171, 26, 22, 4, 121, 1),      // 15
    row(56, 0, 1, "character/56/c56_00.GFS", 118, 14, 8, 6, 79, 1),        // 16
    row(56, 6, 1, "character/56/c56_06.GFS", 118, 14, 8, 6, 79, 1),        // 17
    row(90, 0, 1, "character/90/c90_00.GFS", 113, 4, 2, 2, 79, 1),         // 18
    row(6, 6, 1, "character/06/c06_06.GFS", 204, 39, 16, 23, 155, 1),      // 19
    row(88, 0, 2, "character/88/c88_00.GFS", 163, 13, 13, 0, 90, 1),       // 20
    row(6, 0, 1, "character/06/c06_00.GFS", 204, 39, 16, 23, 155, 1),      // 21
    row(91, 0, 1, "character/91/c91_00.GFS", 105, 5, 2, 3, 114, 1),        // 22
    row(5, 6, 1, "character/05/c05_06.GFS", 204, 47, 18, 29, 253, 1),      // 23
    row(5, 0, 1, "character/05/c05_00.GFS", 204, 47, 18, 29, 253, 1),      // 24
    row(22, 0, 2, "character/22/c22_00_0002.GMD", 95, 1, 1, 0, 65, 2),     // 25
    row(23, 1, 2, "character/23/c23_01_0002.GMD", 113, 1, 1, 0, 87, 2),    // 26
    row(24, 0, 2, "character/24/c24_00_0002.GMD", 98, 4, 3, 1, 72, 2),     // 27
    row(25, 0, 2, "character/25/c25_00_0002.GMD", 146, 4, 3, 1, 116, 2),   // 28
    row(57, 0, 1, "character/57/c57_00_0001.GMD", 95, 3, 3, 0, 68, 2),     // 29
    row(58, 0, 1, "character/58/c58_00_0001.GMD", 95, 1, 1, 0, 65, 2),     // 30
    row(70, 0, 1, "character/70/c70_00_0001.GMD", 95, 1, 1, 0, 65, 2),     // 31
    row(72, 0, 1, "character/72/c72_00_0001.GMD", 102, 1, 1, 0, 72, 2),    // 32
    row(73, 0, 1, "character/73/c73_00_0001.GMD", 92, 3, 3, 0, 65, 2),     // 33
    row(74, 0, 1, "character/74/c74_00_0001.GMD", 117, 2, 1, 1, 79, 2),    // 34
    row(75, 0, 1, "character/75/c75_00_0001.GMD", 98, 2, 2, 0, 71, 2),     // 35
    row(76, 0, 1, "character/76/c76_00_0001.GMD", 95, 3, 1, 2, 69, 2),     // 36
    row(77, 0, 1, "character/77/c77_00_0001.GMD", 97, 2, 1, 1, 68, 2),     // 37
    row(95, 0, 1, "character/95/c95_00_0001.GMD", 98, 3, 3, 0, 78, 2),     // 38
    row(71, 0, 1, "character/71/c71_00_0001.GMD", 111, 4, 4, 0, 74, 2),    // 39
    row(96, 0, 1, "character/96/c96_00_0001.GMD", 117, 3, 3, 0, 85, 2),    // 40
    row(20, 0, 1, "character/20/c20_00.GFS", 216, 33, 11, 22, 221, 1),     // 41
    row(20, 2, 1, "character/20/c20_02_0001.GMD", 202, 28, 8, 20, 149, 2), // 42
}};

// The index comes from the pointer's place in the table, not from the contents, so a copy of a row
// kept elsewhere gives -1.
int known_model_row(const KnownModelFile* row) {
    if (row < known_model_files.data() || row >= known_model_files.data() + kKnownModelFiles)
        return -1;
    return static_cast<int>(row - known_model_files.data());
}

namespace {

// The walk goes on after a match so that a second one is noticed. Adding a row with the same
// numbers and kind as another therefore makes both unfindable by numbers alone; only the lookup
// that also has a name can still tell them apart.
const KnownModelFile* find_row(int32_t number, int32_t variant, int32_t form, uint8_t kind,
                               const std::string_view* name) {
    const KnownModelFile* found = nullptr;
    for (const KnownModelFile& row : known_model_files) {
        if (row.number != number || row.variant != variant || row.form != form) continue;
        if (row.file_kind != kind || row.model_kind != kind) continue;
        if (name && std::string_view(row.name, row.name_length) != *name) continue;
        if (found) return nullptr; // two rows: the numbers say nothing certain
        found = &row;
    }
    return found;
}

} // namespace

const KnownModelFile* find_known_model_file(int32_t number, int32_t variant, int32_t form,
                                            uint8_t kind) {
    return find_row(number, variant, form, kind, nullptr);
}

// The whole name must match along with the numbers: 50, 6, 1 with "character/50/c50_00.GFS" finds
// nothing, because that name belongs to variant 0.
const KnownModelFile* find_known_model_file(int32_t number, int32_t variant, int32_t form,
                                            std::string_view name, uint8_t kind) {
    return find_row(number, variant, form, kind, &name);
}

// Gives the same answer as the plain lookup, but skips the walk when the row the caller already
// holds is that answer. A null, foreign or outdated `held` only costs the walk.
const KnownModelFile* find_known_model_file(int32_t number, int32_t variant, int32_t form,
                                            uint8_t kind, const KnownModelFile* held) {
    // Whether each row is the one answer its own numbers and kind give.
    static const std::array<bool, kKnownModelFiles> alone = [] {
        std::array<bool, kKnownModelFiles> answer{};
        for (size_t i = 0; i < kKnownModelFiles; ++i) {
            const KnownModelFile& row = known_model_files[i];
            // Comparing addresses leaves both rows of a clashing pair false, since the lookup
            // returns null for them. The table is constant, so working this out once is enough.
            answer[i] = find_row(row.number, row.variant, row.form, row.file_kind, nullptr) == &row;
        }
        return answer;
    }();
    const int at = known_model_row(held);
    // The index test has to come first: at -1 `held` may be null and `alone` must not be indexed.
    if (at >= 0 && alone[at] && held->number == number && held->variant == variant &&
        held->form == form && held->file_kind == kind && held->model_kind == kind)
        return held;
    return find_row(number, variant, form, kind, nullptr);
}

ModelObjectTable& model_object_table() {
    // Never destroyed: guest threads run the hooks on through the C runtime's
    // exit, after static destructors would have run.
    static ModelObjectTable* table = new ModelObjectTable;
    return *table;
}

// The generation counter is left as it is, so stamps drawn after a reset carry on from the earlier
// ones instead of repeating them from the start.
void reset_model_object_table() {
    ModelObjectTable& table = model_object_table();
    table.records.fill(ModelRecord{});
    table.bindings.fill(ModelBinding{});
}

namespace {

// The stamps of both tables come from this one counter. Zero is read everywhere as "no stamp",
// which is why callers test drawn values against it.
uint64_t draw() {
    return take_generation(model_object_table().generation);
}

// The key and claim stamp stay, so the record is still claimed and can take a new identity. The
// new change stamp makes capture keys taken earlier fail their comparison, even if the same
// identity is stored again.
void clear_identity(ModelRecord& record) {
    record.change_stamp = draw();
    record.identity_stamp = 0;
    record.refresh_stamp = 0;
    record.identity = ModelIdentity{};
}

void release_owned(uint64_t owner) {
    // A claimed record with no identity yet has owner 0, so without this test a null owner would
    // match all of those.
    if (owner == 0) return;
    for (ModelRecord& record : model_object_table().records)
        if (record.key != 0 && record.identity.owner == owner) clear_identity(record);
}

// Looking for the object's own binding first keeps it to one entry. A free entry is handed out
// unclaimed: the caller must write the key. Null means the table is full.
ModelBinding* find_or_take_binding(uint64_t object) {
    if (ModelBinding* binding = find_model_binding(object)) return binding;
    for (ModelBinding& binding : model_object_table().bindings)
        if (binding.key == 0) return &binding;
    return nullptr;
}

void free_binding(uint64_t object) {
    if (ModelBinding* binding = find_model_binding(object)) *binding = ModelBinding{};
}

// A second-kind binding: claimed and bound to a second-kind row.
ModelBinding* second_kind_binding(uint64_t object) {
    ModelBinding* binding = find_model_binding(object);
    // Valid data is not asked for here, because the setters that supply a second-kind binding's
    // data find it through this function.
    if (!binding || binding->claim_stamp == 0 || !binding->file || binding->file->model_kind != 2)
        return nullptr;
    return binding;
}

// The binding that ties an identity's owner to the identity's file and
// resource.
const ModelBinding* binding_for(const ModelIdentity& identity) {
    // The file row is worked out again from the identity's own numbers and must be the very row
    // that was bound. An owner that has since moved to another resource fails on the data
    // comparison, even if its file is the same.
    const ModelBinding* binding = find_model_binding(identity.owner);
    if (!binding || binding->claim_stamp == 0 || binding->data_stamp == 0 || !binding->data_valid)
        return nullptr;
    const KnownModelFile* row = identity_file_row(identity);
    if (!row || binding->file != row || row->file_kind != identity_kind(identity)) return nullptr;
    if (binding->data != identity.resource) return nullptr;
    return binding;
}

} // namespace

ModelRecord* find_model_record(uint64_t instance) {
    // Key 0 marks a free record, so looking up instance 0 would otherwise return the first free
    // one.
    if (instance == 0) return nullptr;
    for (ModelRecord& record : model_object_table().records)
        if (record.key == instance) return &record;
    return nullptr;
}

void claim_model_record(uint64_t instance) {
    if (instance == 0) return;
    ModelRecord* record = find_model_record(instance);
    if (!record) {
        for (ModelRecord& free : model_object_table().records)
            if (free.key == 0) {
                record = &free;
                break;
            }
    }
    // With the table full the claim is dropped without notice; the instance then has no record,
    // and storing an identity for it returns false.
    if (!record) return;
    *record = ModelRecord{};
    record->key = instance;
    // A repeated claim of the same address also gets a new stamp, so keys made for an earlier
    // model at that address no longer match.
    record->claim_stamp = draw();
    record->change_stamp = draw();
}

void free_model_record(uint64_t instance) {
    if (ModelRecord* record = find_model_record(instance)) *record = ModelRecord{};
}

// Unlike freeing, this keeps the claim: the next identity store can fill the record again without
// a new claim.
void restamp_model_record(uint64_t instance) {
    if (ModelRecord* record = find_model_record(instance)) clear_identity(*record);
}

// The records stay claimed but lose their identities. With the binding gone, no identity of this
// owner can be stored until the object is bound again.
void release_owner_records(uint64_t owner) {
    if (owner == 0) return;
    release_owned(owner);
    free_binding(owner);
}

// The list is found through the stored owner, which releasing the owner's records clears. A caller
// that needs both must collect first, or the list comes back empty.
GuestAddressList<kModelTableEntries> collect_owned_instances(uint64_t owner) {
    GuestAddressList<kModelTableEntries> list;
    if (owner == 0) return list;
    for (const ModelRecord& record : model_object_table().records)
        if (record.key != 0 && record.identity.owner == owner) list.push(record.key);
    return list;
}

ModelBinding* find_model_binding(uint64_t object) {
    if (object == 0) return nullptr;
    for (ModelBinding& binding : model_object_table().bindings)
        if (binding.key == object) return &binding;
    return nullptr;
}

void bind_first_kind_file(uint64_t object, uint64_t resource, int32_t number, int32_t variant,
                          int32_t form, bool confirmed) {
    // Identities resting on the old binding go first, whatever happens next, even when the same
    // file is bound again. If the new file is then unconfirmed or unknown, the old binding is
    // freed too.
    release_owned(object);
    const KnownModelFile* row = find_known_model_file(number, variant, form, 1);
    if (confirmed && object != 0 && resource != 0 && row) {
        ModelBinding* binding = find_or_take_binding(object);
        // Nothing stale is left behind here: null means the object had no binding of its own and
        // no entry was free.
        if (!binding) return;
        *binding = ModelBinding{};
        binding->key = object;
        binding->claim_stamp = draw();
        binding->data_stamp = draw();
        binding->data = resource;
        binding->file = row;
        binding->data_valid = 1;
        return;
    }
    free_binding(object);
}

void bind_second_kind_file(uint64_t object, const KnownModelFile* row) {
    release_owned(object);
    if (object != 0 && row && row->file_kind == 2 && row->model_kind == 2) {
        ModelBinding* binding = find_or_take_binding(object);
        if (!binding) return;
        *binding = ModelBinding{};
        binding->key = object;
        binding->claim_stamp = draw();
        // The data is left unset, so identities of this object are refused until both its
        // attachment and its resource have arrived through the two setters.
        binding->file = row;
        return;
    }
    free_binding(object);
}

const KnownModelFile* second_kind_row(uint64_t object) {
    const ModelBinding* binding = second_kind_binding(object);
    return binding ? binding->file : nullptr;
}

// The token is the claim stamp, and the setters want it back. Binding the object again draws a new
// one, so a late call that carries the old token is refused.
uint64_t second_kind_token(uint64_t object) {
    const ModelBinding* binding = second_kind_binding(object);
    return binding ? binding->claim_stamp : 0;
}

// Attachment 0 asks the opposite question: whether the binding has no attachment yet.
bool attachment_matches(uint64_t object, uint64_t attachment) {
    const ModelBinding* binding = second_kind_binding(object);
    if (!binding) return false;
    if (attachment != 0) return binding->attachment_valid && binding->attachment == attachment;
    return !binding->attachment_valid;
}

bool set_attachment(uint64_t object, uint64_t attachment, uint64_t token) {
    ModelBinding* binding = second_kind_binding(object);
    if (!binding || token == 0 || attachment == 0 || token != binding->claim_stamp) return false;
    // An attachment is fixed for the life of the claim: setting the same one again succeeds, a
    // different one is refused.
    if (binding->attachment_valid && binding->attachment != attachment) return false;
    binding->attachment = attachment;
    binding->attachment_valid = 1;
    // The resource came first and has been waiting for the attachment; now that both are known it
    // becomes the binding's data. The data stamp is drawn at this moment, not when the resource
    // was first given.
    if (binding->pending_data != 0 && !binding->data_valid) {
        binding->data = binding->pending_data;
        binding->data_stamp = draw();
        binding->data_valid = binding->data_stamp != 0;
    }
    return true;
}

bool set_binding_data(uint64_t object, uint64_t resource, uint64_t token) {
    ModelBinding* binding = second_kind_binding(object);
    if (!binding || token == 0 || resource == 0 || token != binding->claim_stamp) return false;
    if (binding->pending_data != 0 && binding->pending_data != resource) return false;
    // Repeating the same resource draws no new stamp, so capture keys that hold the current data
    // stamp stay good.
    if (binding->data_valid) return binding->data == resource;
    binding->pending_data = resource;
    // True here means accepted, not in force. The resource waits as pending until the attachment
    // is set, and identities are refused until then.
    if (!binding->attachment_valid) return true;
    binding->data = resource;
    binding->data_stamp = draw();
    binding->data_valid = binding->data_stamp != 0;
    return binding->data_valid;
}

namespace {

// Bounds the walk, since a guest list that loops without reaching its end marker would never
// finish. A node further in than this counts as not listed.
constexpr size_t kListWalkLimit = 256;

bool read_word(GuestReadFunction read, uint64_t address, uint64_t& out) {
    out = 0;
    return address != 0 && read(address, &out, sizeof out);
}

bool read_int(GuestReadFunction read, uint64_t address, int32_t& out) {
    out = 0;
    return address != 0 && read(address, &out, sizeof out);
}

// Fills the identity step by step and may leave it half filled on failure, which its one caller
// clears up. Any failed read fails the whole identity.
bool read_identity(GuestReadFunction read, uint64_t owner, uint64_t instance, uint64_t node,
                   uint64_t list_end, ModelIdentity& id) {
    // The list head lies 8 bytes below its end, so a smaller `list_end` would wrap around.
    if (list_end < 8 || node == 0 || instance == 0 || owner == 0 || !read) return false;
    struct Kind {
        uint64_t pointer, end_offset, instance_class, list_class;
    };
    const Kind kinds[2] = {
        {kManagerPointerFirst, kListHeadOffsetFirst + 8, kInstanceClassFirst, kListClassFirst},
        {kManagerPointerSecond, kListHeadOffsetSecond + 8, kInstanceClassSecond, kListClassSecond}};
    const Kind* kind = nullptr;
    for (const Kind& candidate : kinds) {
        uint64_t pointer = 0;
        if (!read_word(read, candidate.pointer, pointer)) return false;
        // A null pointer only rules out this kind and the other is still tried, while a read that
        // fails ends the search.
        if (pointer == 0) continue;
        uint64_t manager = 0;
        if (!read_word(read, pointer, manager)) return false;
        // The list's address decides the kind: it must lie at that kind's fixed offset inside its
        // manager. The class words read below then have to agree with the choice.
        if (manager != 0 && list_end == manager + candidate.end_offset) {
            kind = &candidate;
            id.manager = manager;
            break;
        }
    }
    if (!kind) return false;
    id.list_head = list_end - 8;
    id.node = node;
    id.list_end = list_end;
    id.instance = instance;
    id.instance_inner = instance + 16;
    id.owner = owner;
    if (!read_word(read, list_end - 8, id.list_class) ||
        !read_word(read, instance, id.instance_class) ||
        !read_word(read, instance + 16, id.inner_class))
        return false;
    if (!read_word(read, instance + 32, id.instance_data) || id.instance_data == 0) return false;
    uint64_t listed_instance = 0;
    // The list node must point back to this instance; otherwise node and instance were not a pair.
    if (!read_word(read, node + 16, listed_instance) || listed_instance != instance) return false;
    if (id.inner_class != kInnerClass || id.list_class != kind->list_class ||
        id.instance_class != kind->instance_class)
        return false;

    uint64_t element = 0;
    // The list end acts as the marker that closes the ring: the first element is linked from it at
    // +8, and the walk is over when it comes back to it.
    if (!read_word(read, list_end + 8, element)) return false;
    for (size_t walked = 0; walked < kListWalkLimit && element != 0 && element != list_end;
         ++walked) {
        if (element == node) {
            id.listed = 1;
            break;
        }
        uint64_t next = 0;
        if (!read_word(read, element + 8, next)) return false;
        // An element linked to itself can lead nowhere else, so the walk fails at once instead of
        // running to its limit.
        if (next == element) return false;
        element = next;
    }
    if (!id.listed) return false;

    uint64_t active = 0;
    if (!read_word(read, owner, id.owner_class) ||
        !read_word(read, owner + kOwnerResource, id.resource) || id.resource == 0 ||
        !read_word(read, owner + kOwnerRootParent, id.root_parent) || id.root_parent == 0 ||
        !read_word(read, owner + kOwnerActive, active))
        return false;
    // Reduced to 0 or 1, so that a change from one nonzero value to another does not make two
    // identities differ.
    id.active = active != 0;
    if (!read_int(read, owner + kOwnerNumbers, id.number) ||
        !read_int(read, owner + kOwnerNumbers + 4, id.variant) ||
        !read_int(read, owner + kOwnerNumbers + 8, id.form))
        return false;
    if (!read_word(read, id.resource + 40, id.root_node) || id.root_node == 0) return false;

    // Ties the separately read fields together: the first node in the resource's node array must
    // be its root node, and that node's parent must be the one the owner names. A model whose
    // parts do not yet agree fails here.
    uint64_t header = 0, nodes = 0, first = 0, parent = 0;
    if (!read_word(read, id.resource + 48, header) || header == 0) return false;
    if (!read_word(read, header + 16, nodes) || nodes == 0) return false;
    if (!read_word(read, nodes, first) || first != id.root_node) return false;
    if (!read_word(read, id.root_node + 8, parent) || parent != id.root_parent) return false;
    // The owner's class, its active flag and the known file row have not been tested so far; this
    // last check covers them.
    return validate_model_identity(id);
}

} // namespace

// The output is cleared before and after a failed read, so a caller never sees a partly filled
// identity.
bool read_model_identity(GuestReadFunction read, uint64_t owner, uint64_t instance, uint64_t node,
                         uint64_t list_end, ModelIdentity& out) {
    out = ModelIdentity{};
    if (read_identity(read, owner, instance, node, list_end, out)) return true;
    out = ModelIdentity{};
    return false;
}

// List position, instance class and list class must all name the same kind; a mixture gives 0,
// which callers treat as no kind.
int identity_kind(const ModelIdentity& id) {
    if (id.list_head == id.manager + kListHeadOffsetFirst &&
        id.instance_class == kInstanceClassFirst && id.list_class == kListClassFirst)
        return 1;
    if (id.list_head == id.manager + kListHeadOffsetSecond &&
        id.instance_class == kInstanceClassSecond && id.list_class == kListClassSecond)
        return 2;
    return 0;
}

const KnownModelFile* identity_file_row(const ModelIdentity& id) {
    const int kind = identity_kind(id);
    if (kind == 0) return nullptr;
    return find_known_model_file(id.number, id.variant, id.form, static_cast<uint8_t>(kind));
}

// Works from the fields alone without reading guest memory, so it can be run again on a stored
// identity. It shows that the fields agree with one another, not that the guest still holds them.
bool validate_model_identity(const ModelIdentity& id) {
    if (id.manager == 0 || id.instance == 0 || id.instance_data == 0 || id.owner == 0 ||
        id.resource == 0 || id.root_node == 0 || id.root_parent == 0)
        return false;
    if (identity_kind(id) == 0) return false;
    if (id.list_end != id.list_head + 8) return false;
    if (id.node == 0 || id.node == id.list_end) return false;
    if (id.instance_inner != id.instance + 16) return false;
    if (id.inner_class != kInnerClass || id.owner_class != kOwnerClass) return false;
    if (!identity_file_row(id)) return false;
    return id.listed == 1 && id.active == 1;
}

bool store_model_identity(const ModelIdentity& identity) {
    ModelRecord* record = find_model_record(identity.instance);
    if (!record) return false;
    if (!validate_model_identity(identity) || record->claim_stamp == 0 ||
        record->change_stamp == 0 || !binding_for(identity)) {
        // A refused identity also wipes the stored one. The zero identity stamp makes the next
        // accepted store draw new identity and change stamps, even for an equal identity.
        record->identity_stamp = 0;
        record->refresh_stamp = 0;
        record->identity = ModelIdentity{};
        return false;
    }
    // Storing an equal identity again keeps both stamps, so keys made from it earlier remain
    // equal; only the refresh stamp below moves.
    if (record->identity_stamp == 0 || !(record->identity == identity)) {
        record->identity_stamp = draw();
        record->change_stamp = draw();
    }
    record->identity = identity;
    record->refresh_stamp = draw();
    return record->identity_stamp != 0 && record->refresh_stamp != 0 && record->change_stamp != 0;
}

// The pointer leads into the record itself, so a later store, restamp or free changes what it
// shows. Copy the identity if it must outlive those.
const ModelIdentity* stored_model_identity(uint64_t instance) {
    const ModelRecord* record = find_model_record(instance);
    if (!record || record->identity_stamp == 0) return nullptr;
    return &record->identity;
}

bool make_capture_key(const ModelIdentity& identity, CaptureKey& out) {
    out = CaptureKey{};
    if (!validate_model_identity(identity)) return false;
    const ModelRecord* record = find_model_record(identity.instance);
    if (!record || record->claim_stamp == 0 || record->identity_stamp == 0 ||
        record->change_stamp == 0)
        return false;
    const ModelBinding* binding = binding_for(identity);
    // The key may only carry stamps that belong to this identity, so the record must hold exactly
    // the one passed in.
    if (!binding || !(record->identity == identity)) return false;
    out.identity = identity;
    out.record_claim_stamp = record->claim_stamp;
    out.binding_claim_stamp = binding->claim_stamp;
    out.binding_data_stamp = binding->data_stamp;
    out.identity_stamp = record->identity_stamp;
    out.change_stamp = record->change_stamp;
    return true;
}

bool current_capture_key(uint64_t instance, CaptureKey& key, uint64_t& refresh) {
    key = CaptureKey{};
    refresh = 0;
    const ModelRecord* record = find_model_record(instance);
    // A refresh stamp of 0 means the last store has been consumed already; there is no current key
    // to hand out until the identity is stored again.
    if (!record || record->refresh_stamp == 0 || record->identity_stamp == 0) return false;
    if (!make_capture_key(record->identity, key)) return false;
    refresh = record->refresh_stamp;
    return true;
}

bool consume_refresh(const CaptureKey& key, uint64_t refresh, const ModelIdentity& identity,
                     CaptureKey& out) {
    out = CaptureKey{};
    ModelRecord* record = find_model_record(key.identity.instance);
    // The test for 0 matters because a consumed record also holds 0, and the two would match. The
    // stamps show whether the record was claimed, cleared or stored differently since the key was
    // made.
    if (!record || refresh == 0 || record->refresh_stamp != refresh ||
        record->identity_stamp != key.identity_stamp || record->change_stamp != key.change_stamp ||
        record->claim_stamp != key.record_claim_stamp)
        return false;
    const ModelBinding* binding = find_model_binding(key.identity.owner);
    if (!binding || binding->claim_stamp != key.binding_claim_stamp ||
        binding->data_stamp != key.binding_data_stamp)
        return false;
    if (!(key.identity == identity)) return false;
    if (!make_capture_key(identity, out)) return false;
    // Cleared only after every check has passed, so a failed attempt leaves the refresh usable. A
    // second call with the same stamp then fails.
    record->refresh_stamp = 0;
    return true;
}

bool pair_stamps(uint64_t instance, uint64_t object, PairStamps& out) {
    out = PairStamps{};
    const ModelRecord* record = find_model_record(instance);
    const ModelBinding* binding = find_model_binding(object);
    if (!record || record->claim_stamp == 0 || record->change_stamp == 0) return false;
    if (!binding || binding->claim_stamp == 0 || binding->data_stamp == 0 || !binding->data_valid)
        return false;
    out = PairStamps{record->claim_stamp, binding->claim_stamp, binding->data_stamp};
    return true;
}

// The change stamp is not among those compared, so a restamped record still counts as unchanged; a
// new claim or new data does not. Stamps that were never taken cannot match, since the current
// ones must be nonzero.
bool pair_stamps_unchanged(uint64_t instance, uint64_t object, const PairStamps& stamps) {
    PairStamps now{};
    return pair_stamps(instance, object, now) && now == stamps;
}

bool first_kind_file_confirmed(GuestReadFunction read, uint64_t name_address, int32_t number,
                               int32_t variant, int32_t form) {
    const KnownModelFile* row = find_known_model_file(number, variant, form, 1);
    if (!row || !read || name_address == 0) return false;
    constexpr uint32_t kLongestName = 63;
    if (row->name_length + 1 > kLongestName) return false;
    char name[kLongestName + 1] = {};
    // Exactly the expected length and its terminator are read: 24 bytes for the 23 characters of
    // "character/03/c03_00.GFS". A longer guest name with the same beginning has no zero in the
    // last place and fails on the next line.
    if (!read(name_address, name, row->name_length + 1)) return false;
    if (name[row->name_length] != 0) return false;
    return find_known_model_file(number, variant, form, std::string_view(name, row->name_length),
                                 1) == row;
}

const KnownModelFile* second_kind_file_row(GuestReadFunction read, uint64_t object,
                                           uint64_t name_address) {
    uint64_t object_class = 0;
    if (!read || !read_word(read, object, object_class) || object_class != kOwnerClass)
        return nullptr;
    int32_t numbers[3] = {};
    if (!read(object + kOwnerNumbers, numbers, sizeof numbers)) return nullptr;
    constexpr size_t kNameLimit = 64;
    char name[kNameLimit] = {};
    size_t length = 0;
    // Read a byte at a time because the length is unknown, and a larger read could run past the
    // name's end into an unreadable page. A name has at most 63 characters: with no terminator in
    // 64 bytes the answer is null.
    for (;; ++length) {
        if (length == kNameLimit || name_address == 0) return nullptr;
        if (!read(name_address + length, &name[length], 1)) return nullptr;
        if (name[length] == 0) break;
    }
    return find_known_model_file(numbers[0], numbers[1], numbers[2], std::string_view(name, length),
                                 2);
}

} // namespace nx::fast
