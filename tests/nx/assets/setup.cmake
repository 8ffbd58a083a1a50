# The test executable carries a stand-in tool resource: bytes that are no
# program, so extraction works and every start of the tool fails.
set(setup_fixture_rc ${CMAKE_CURRENT_BINARY_DIR}/setup_tool_fixture.rc)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/setup_tool_fixture.bin "stand-in tool bytes, not a program\n")
file(WRITE ${setup_fixture_rc}
     "102 RCDATA \"${CMAKE_CURRENT_BINARY_DIR}/setup_tool_fixture.bin\"\n")
nx_test(nx_assets_setup_test SOURCES setup_tool_test.cpp ${setup_fixture_rc}
        DEPS nx_assets nx_test_support shell32 TIMEOUT 120)
# The translation mutex is named, so it is shared by every process of the
# session: tests that check it is free must not overlap.
set_tests_properties(nx_assets_setup_test PROPERTIES RESOURCE_LOCK shader_translation_mutex)
