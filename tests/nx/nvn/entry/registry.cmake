# The entry registry and the call bridge. The tests link the registering units
# whole, as the program does; the bridge test runs again with fast dispatch
# off, so that every case also takes the slow path.
add_library(nx_nvn_test_linked_entries OBJECT ${CMAKE_CURRENT_LIST_DIR}/linked_entries.cpp)
target_link_libraries(nx_nvn_test_linked_entries PUBLIC nx_nvn_entry)
nx_test(nx_nvn_registry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
        DEPS nx_nvn_entry_units nx_nvn_test_linked_entries guest_tables nx_test_support
        TIMEOUT 120)
nx_test(nx_nvn_bridge_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_test.cpp ${CMAKE_CURRENT_LIST_DIR}/bridge_fixture.cpp
                ${CMAKE_CURRENT_LIST_DIR}/entry_checks_test.cpp
        DEPS nx_nvn_entry_units guest_tables nx_test_support TIMEOUT 240)
nx_test_run(nx_nvn_bridge_slow_test EXECUTABLE nx_nvn_bridge_test
            ENV VORELIN_FAST_DISPATCH=0 TIMEOUT 240)
# Exit while threads call, and the stress, under Wine's heap checking.
nx_test_run(nx_nvn_bridge_heapcheck_test EXECUTABLE nx_nvn_bridge_test HEAPCHECK
            ARGS --gtest_filter=GraphicsBridge.ExitWhile*:GraphicsBridge.Threads* TIMEOUT 240)
