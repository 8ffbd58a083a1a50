# Tests of the asset pack reader, the ZIP reader under it and the pack writer.
set(pack_tests ${CMAKE_CURRENT_LIST_DIR})

# Packs and archives written by Python's zipfile, so the reader is shown
# archives that our own writer did not make.
find_program(NX_PYTHON3 python3 REQUIRED)
set(python_fixtures ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/pack-fixtures)
add_custom_command(
    OUTPUT ${python_fixtures}/python.pak ${python_fixtures}/python-streamed.pak
           ${python_fixtures}/python-zip64.pak ${python_fixtures}/python-misc.zip
    COMMAND ${NX_PYTHON3} ${pack_tests}/make_python_packs.py ${python_fixtures}
    DEPENDS ${pack_tests}/make_python_packs.py
    COMMENT "Writing pack fixtures with Python's zipfile")
add_custom_target(nx_assets_python_packs
    DEPENDS ${python_fixtures}/python.pak ${python_fixtures}/python-streamed.pak
            ${python_fixtures}/python-zip64.pak ${python_fixtures}/python-misc.zip)

add_library(nx_assets_pack_test_support STATIC ${pack_tests}/pack_test_support.cpp)
target_include_directories(nx_assets_pack_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(nx_assets_pack_test_support PUBLIC nx_packwriter nx_assets nx_test_support
                      gtest)

nx_test(nx_assets_zip_reader_test
    SOURCES ${pack_tests}/zip_reader_test.cpp
    DEPS nx_assets_pack_test_support TIMEOUT 300)
add_dependencies(nx_assets_zip_reader_test nx_assets_python_packs)

nx_test(nx_assets_pack_test
    SOURCES ${pack_tests}/asset_pack_test.cpp ${pack_tests}/python_pack_test.cpp
    DEPS nx_assets_pack_test_support TIMEOUT 300)
add_dependencies(nx_assets_pack_test nx_assets_python_packs)

nx_test(nx_assets_pack_process_test
    SOURCES ${pack_tests}/pack_process_test.cpp
    DEPS nx_assets_pack_test_support nx_test_support TIMEOUT 300)
# Its children inherit the heap checking, and their threads leave pack errors.
nx_test_run(nx_assets_pack_process_heapcheck_test EXECUTABLE nx_assets_pack_process_test
            HEAPCHECK TIMEOUT 300)
