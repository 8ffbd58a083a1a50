# The transform math and motion tables, with pinned arithmetic like the
# library, since the tests compare bits with values they compute themselves.
nx_test(nx_core_transform_math_test SOURCES transform_math_test.cpp DEPS nx_fast_math)
nx_test(nx_core_motion_tables_test SOURCES motion_tables_test.cpp DEPS nx_fast_math nx_test_support
        nx_heap_count)
nx_pin_float_arithmetic(nx_core_transform_math_test nx_core_motion_tables_test)

# The same sources built four ways print the digests of one corpus; the
# determinism test runs them in child processes and compares. The four-lane
# build keeps the library off its eight-lane form, which a processor with AVX
# would otherwise always take.
set(nx_corpus_sources transform_math_corpus.cpp ${PROJECT_SOURCE_DIR}/nx/core/transform_math.cpp)
foreach(variant default O0 fma four_lanes)
    add_executable(nx_fast_math_corpus_${variant} ${nx_corpus_sources})
    target_include_directories(nx_fast_math_corpus_${variant} PRIVATE ${PROJECT_SOURCE_DIR})
    nx_pin_float_arithmetic(nx_fast_math_corpus_${variant})
endforeach()
target_compile_options(nx_fast_math_corpus_O0 PRIVATE -O0)
target_compile_options(nx_fast_math_corpus_fma PRIVATE -O2 -mfma)
target_compile_definitions(nx_fast_math_corpus_four_lanes PRIVATE NX_TRANSFORM_FOUR_LANES_ONLY)
nx_test(nx_core_transform_math_determinism_test SOURCES transform_math_determinism_test.cpp
        DEPS nx_test_support)
add_dependencies(nx_core_transform_math_determinism_test nx_fast_math_corpus_default
                 nx_fast_math_corpus_O0 nx_fast_math_corpus_fma nx_fast_math_corpus_four_lanes)

# The configure-time check of pinned arithmetic on flag lists: each flag that
# would break it is named, and a pinned list with FMA allowed is kept.
foreach(flag -ffast-math -Ofast -ffinite-math-only -funsafe-math-optimizations -ffp-contract=fast
        -mfpmath=387)
    string(MAKE_C_IDENTIFIER "${flag}" name)
    add_test(NAME nx_pinned_float_refuses${name}_test
             COMMAND ${CMAKE_COMMAND} "-DNX_PINNED_FLAGS=-O2 -ffp-contract=off ${flag}"
                     -P ${PROJECT_SOURCE_DIR}/cmake/pinned_float.cmake)
    set_tests_properties(nx_pinned_float_refuses${name}_test PROPERTIES
                         PASS_REGULAR_EXPRESSION "pinned arithmetic broken: ${flag} ")
endforeach()
add_test(NAME nx_pinned_float_keeps_test
         COMMAND ${CMAKE_COMMAND} "-DNX_PINNED_FLAGS=-O2 -g -mfma -march=haswell -ffp-contract=off"
                 -P ${PROJECT_SOURCE_DIR}/cmake/pinned_float.cmake)
set_tests_properties(nx_pinned_float_keeps_test PROPERTIES PASS_REGULAR_EXPRESSION
                     "pinned arithmetic kept")
nx_test(nx_core_bytes_equal_test SOURCES bytes_equal_test.cpp DEPS nx_fast_math)
