#include "nx/nvn/draw/batch_candidates.h"

#include "nx/nvn/shader/shader_record.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace nx::nvn {
namespace {

// The game's block-drawing vertex shaders, by key, with the lengths of the
// translated module and of its instanced variant. The words themselves are
// game data, filled in here from the game's translation; until then no
// shader matches a row and no draw is batched.
constexpr BatchCandidate kKnownCandidates[] = {
    {"45e7f81feab52bc4", 1142, 1383, {}, {}}, {"e64e368a3d84ea4f", 1665, 2032, {}, {}},
    {"6d2a2e091313584e", 2700, 3291, {}, {}}, {"86925243ebd092ca", 4081, 4798, {}, {}},
    {"e16573779a2ed545", 2422, 2915, {}, {}}, {"126cd0e955677f91", 2713, 3304, {}, {}},
};

// Candidates the tests add, owning their words.
struct AddedCandidate {
    std::string key;
    std::vector<uint32_t> expected;
    BatchCandidate row;
};
std::deque<AddedCandidate>& added_candidates() {
    static std::deque<AddedCandidate> added;
    return added;
}

template <typename F> const BatchCandidate* find_row(std::string_view key, F&& also) {
    for (const BatchCandidate& row : kKnownCandidates)
        if (row.key == key && also(row)) return &row;
    for (const AddedCandidate& a : added_candidates())
        if (a.row.key == key && also(a.row)) return &a.row;
    return nullptr;
}

// Replaying thread only; entries live for the process.
std::unordered_map<const ShaderRecord*, std::unique_ptr<ShaderRecord>>& variant_map() {
    static std::unordered_map<const ShaderRecord*, std::unique_ptr<ShaderRecord>> map;
    return map;
}

std::unique_ptr<ShaderRecord> make_variant(const ShaderRecord& vertex) {
    const BatchCandidate* row = find_row(vertex.key, [&](const BatchCandidate& r) {
        return !r.expected.empty() && r.expected.size() == vertex.words.size() &&
               std::equal(r.expected.begin(), r.expected.end(), vertex.words.begin());
    });
    if (!row) return nullptr;
    std::vector<uint32_t> words;
    if (!row->variant.empty()) {
        words.assign(row->variant.begin(), row->variant.end());
    } else {
        words = vertex.words;
        if (!rewrite_for_instancing(words)) return nullptr;
    }
    auto variant = std::make_unique<ShaderRecord>(vertex);
    variant->words = std::move(words);
    ShaderReflection reflection;
    std::string error;
    if (!ReflectSpirv(variant->words.data(), variant->words.size(), reflection, error))
        return nullptr;
    variant->reflection = std::move(reflection);
    return variant;
}

} // namespace

std::span<const BatchCandidate> known_batch_candidates() {
    return kKnownCandidates;
}

bool is_batch_candidate_shader(const ShaderRecord* vertex) {
    if (!vertex || vertex->key.size() != 16) return false;
    return find_row(vertex->key, [](const BatchCandidate&) { return true; }) != nullptr;
}

const ShaderRecord* instanced_variant(const ShaderRecord* vertex) {
    if (!vertex) return nullptr;
    auto& map = variant_map();
    auto it = map.find(vertex);
    if (it == map.end())
        it =
            map.emplace(vertex, is_batch_candidate_shader(vertex) ? make_variant(*vertex) : nullptr)
                .first;
    return it->second.get();
}

namespace testing {
void add_batch_candidate(std::string_view key, const std::vector<uint32_t>& expected) {
    AddedCandidate& a = added_candidates().emplace_back();
    a.key = std::string(key);
    a.expected = expected;
    a.row = {a.key, uint32_t(a.expected.size()), 0, a.expected, {}};
}
} // namespace testing

} // namespace nx::nvn
