# Shader records: SHA-1 keys, resources records, SPIR-V reflection and the
# per-pipeline rewrites. The parsers, the reflection and the rewrites use no
# Windows header (tools/sanitize-shader-parsers builds them natively).
target_sources(nx_nvn_shader PRIVATE
    sha1.cpp
    resources_record.cpp
    spirv_reflect.cpp
    spirv_rewrite.cpp
    shader_cache.cpp
    shader_patch.cpp
    shader_switches.cpp)
target_link_libraries(nx_nvn_shader PUBLIC nx_nvn_entry nx_nvn_resources nx_assets nx_core)
# Pipeline key hashes and vertex input descriptions: pure, no Windows header.
target_sources(nx_nvn_shader PRIVATE pipeline_key_hash.cpp vertex_input.cpp)
# Programs: the host objects and their lookup in the library, the entries
# (registered from a static object, with the recording hooks) linked whole.
target_sources(nx_nvn_shader PRIVATE program.cpp)
add_library(nx_nvn_program_units OBJECT program_entries.cpp)
target_link_libraries(nx_nvn_program_units PUBLIC nx_nvn_shader nx_nvn_cmd nx_nvn_entry_units)
