# The cheap recursive lock: re-entry, refusals, many threads, and a sleeper woken.
nx_test(nx_core_recursive_lock_test SOURCES recursive_lock_test.cpp DEPS nx_recursive_lock
        TIMEOUT 120)
# The same lock and tests built natively under the thread sanitizer.
add_test(NAME nx_core_recursive_lock_native_tsan
         COMMAND ${PROJECT_SOURCE_DIR}/tools/sanitize-recursive-lock
                 ${CMAKE_BINARY_DIR}/native-recursive-lock)
set_tests_properties(nx_core_recursive_lock_native_tsan PROPERTIES TIMEOUT 300 LABELS native)
