# Format and state translation, and the CPU decoders of ASTC and BC. The
# decoders are integer code, built without contraction so that no compiler
# choice can change a texel.
target_sources(nx_nvn_resources PRIVATE vk_formats.cpp astc_decode.cpp bc_decode.cpp)
set_source_files_properties(astc_decode.cpp bc_decode.cpp PROPERTIES
                            COMPILE_OPTIONS "-ffp-contract=off;-O3")
