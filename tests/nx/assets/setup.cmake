# The test executable carries a stand-in tool resource: bytes that are no
# program, so extraction works and every start of the tool fails.
# file(CONFIGURE) rewrites a file only when its text changes, so a new
# configure run leaves the resource object up to date.
set(setup_fixture_rc ${CMAKE_CURRENT_BINARY_DIR}/setup_tool_fixture.rc)
set(setup_fixture_bin ${CMAKE_CURRENT_BINARY_DIR}/setup_tool_fixture.bin)
file(CONFIGURE OUTPUT ${setup_fixture_bin} CONTENT "stand-in tool bytes, not a program\n" @ONLY)
file(CONFIGURE OUTPUT ${setup_fixture_rc} CONTENT "102 RCDATA \"${setup_fixture_bin}\"\n" @ONLY)
set_source_files_properties(${setup_fixture_rc} PROPERTIES OBJECT_DEPENDS ${setup_fixture_bin})
nx_test(nx_assets_setup_test SOURCES setup_tool_test.cpp ${setup_fixture_rc}
        DEPS nx_assets nx_test_support shell32 TIMEOUT 120)
# The translation mutex is named, so it is shared by every process of the
# session: tests that check it is free must not overlap.
set_tests_properties(nx_assets_setup_test PROPERTIES RESOURCE_LOCK shader_translation_mutex)
