#include "nx/nvn/resources/resource_objects.h"

#include "nx/nvn/entry/object_registry.h"

namespace nx::nvn {

MemoryPool* find_memory_pool(uint64_t a) {
    return find_object<MemoryPool, ObjectKind::memory_pool>(a);
}

Texture* find_texture(uint64_t a) {
    return find_object<Texture, ObjectKind::texture>(a);
}

DescriptorPool* find_descriptor_pool(uint64_t a) {
    return find_object<DescriptorPool, ObjectKind::descriptor_pool>(a);
}

} // namespace nx::nvn
