# Shader records: SHA-1 keys, resources records, SPIR-V reflection and the
# per-pipeline rewrites. The parsers, the reflection and the rewrites use no
# Windows header (tools/sanitize-shader-parsers builds them natively).
target_sources(nx_nvn_shader PRIVATE
    sha1.cpp
    resources_record.cpp
    spirv_reflect.cpp
    spirv_rewrite.cpp
    spirv_check.cpp
    shader_cache.cpp
    shader_patch.cpp
    shader_switches.cpp)
# The module check's operand table, from the grammar Debian's spirv-headers ship.
find_program(NX_PYTHON3 python3 REQUIRED)
set(NX_SPIRV_GRAMMAR /usr/include/spirv/unified1/spirv.core.grammar.json)
set(spirv_grammar_table ${CMAKE_CURRENT_BINARY_DIR}/generated/nx/nvn/shader/spirv_grammar_table.h)
add_custom_command(
    OUTPUT ${spirv_grammar_table}
    COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/gen_spirv_grammar.py ${NX_SPIRV_GRAMMAR}
            ${spirv_grammar_table}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen_spirv_grammar.py ${NX_SPIRV_GRAMMAR}
    COMMENT "SPIR-V operand table from the grammar")
target_sources(nx_nvn_shader PRIVATE ${spirv_grammar_table})
target_include_directories(nx_nvn_shader PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(nx_nvn_shader PUBLIC nx_nvn_entry nx_nvn_resources nx_assets nx_core)
# Pipeline key hashes and vertex input descriptions: pure, no Windows header.
target_sources(nx_nvn_shader PRIVATE pipeline_key_hash.cpp vertex_input.cpp)
# Programs: the host objects and their lookup in the library, the entries
# (registered from a static object, with the recording hooks) linked whole.
target_sources(nx_nvn_shader PRIVATE program.cpp)
add_library(nx_nvn_program_units OBJECT program_entries.cpp)
target_link_libraries(nx_nvn_program_units PUBLIC nx_nvn_shader nx_nvn_cmd nx_nvn_entry_units)
