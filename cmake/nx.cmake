# Helpers every folder uses to declare its targets.
#
#   nx_library(name SOURCES ... [DEPS ...])      static library of a runtime folder
#   nx_test(name SOURCES ... [DEPS ...] [ENV k=v ...] [LABELS ...] [VULKAN] [HEAPCHECK]
#           [TIMEOUT s])                         GoogleTest executable run by ctest under Wine
#   nx_test_run(name EXECUTABLE exe [ARGS ...] [ENV k=v ...] [LABELS ...] [VULKAN] [HEAPCHECK]
#               [TIMEOUT s])                     one more run of a test executable
#   nx_bench(name SOURCES ... [DEPS ...])        benchmark executable (built, not a test)
#   nx_include_fragments()                       a folder shared by several units: include
#                                                every <unit>.cmake of the folder
#
# Includes are rooted at the repository: #include "nx/core/guest_context.h".
#
# NX_STRIP_TEST_DEBUG (ON): test programs are linked without their debug information.

include(${CMAKE_CURRENT_LIST_DIR}/pinned_float.cmake)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# Debian's Vulkan headers are platform-neutral; expose only them (not all of
# /usr/include) to the cross compiler.
set(NX_VULKAN_INCLUDE ${CMAKE_BINARY_DIR}/vulkan-include)
file(MAKE_DIRECTORY ${NX_VULKAN_INCLUDE})
foreach(sub vulkan vk_video)
    if(EXISTS /usr/include/${sub} AND NOT EXISTS ${NX_VULKAN_INCLUDE}/${sub})
        file(CREATE_LINK /usr/include/${sub} ${NX_VULKAN_INCLUDE}/${sub} SYMBOLIC)
    endif()
endforeach()

option(NX_STRIP_TEST_DEBUG "Link test programs without debug information" ON)

function(nx_library name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_include_directories(${name} SYSTEM PUBLIC ${NX_VULKAN_INCLUDE})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

function(nx_test name)
    cmake_parse_arguments(A "VULKAN;HEAPCHECK" "TIMEOUT" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_include_directories(${name} SYSTEM PRIVATE ${NX_VULKAN_INCLUDE})
    target_link_libraries(${name} PRIVATE ${A_DEPS} gmock nx_test_main)
    # Four hundred test programs with full debug information fill a disk
    # (tens of GB a build); their symbols stay, for backtraces.
    if(NX_STRIP_TEST_DEBUG)
        target_link_options(${name} PRIVATE -Wl,--strip-debug)
    endif()
    set(flags)
    if(A_VULKAN)
        list(APPEND flags VULKAN)
    endif()
    if(A_HEAPCHECK)
        list(APPEND flags HEAPCHECK)
    endif()
    nx_test_run(${name} EXECUTABLE ${name} ${flags} TIMEOUT "${A_TIMEOUT}" ENV ${A_ENV}
                LABELS ${A_LABELS})
endfunction()

# One more run of a test executable, with its own environment: switches are
# read once per process, so each setting of one is a run of its own.
function(nx_test_run name)
    cmake_parse_arguments(A "VULKAN;HEAPCHECK" "EXECUTABLE;TIMEOUT" "ARGS;ENV;LABELS" ${ARGN})
    add_test(NAME ${name} COMMAND ${A_EXECUTABLE} --gtest_brief=1 ${A_ARGS})
    set(env ${A_ENV})
    if(A_VULKAN)
        # Validation runs from the host side; the test's debug callback turns
        # every validation error into a failure.
        list(APPEND env VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation)
        list(APPEND A_LABELS vulkan)
        # Code without a debug messenger of its own is checked through the
        # layer's log: a settings file per run names it (Unix paths, read by
        # the layer on the host side), and NX_VK_VALIDATION_LOG tells the test.
        set(layer_dir ${CMAKE_BINARY_DIR}/vk-layer/${name})
        file(MAKE_DIRECTORY ${layer_dir})
        file(WRITE ${layer_dir}/vk_layer_settings.txt
             "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
             "khronos_validation.log_filename = ${layer_dir}/validation.log\n"
             "khronos_validation.report_flags = error,warn\n")
        list(APPEND env VK_LAYER_SETTINGS_PATH=${layer_dir}/vk_layer_settings.txt
             NX_VK_VALIDATION_LOG=${layer_dir}/validation.log)
    endif()
    if(A_HEAPCHECK)
        # Wine validates every heap operation and fills freed blocks, and says
        # so on standard error; any such line fails the run. Several times
        # slower: keep these runs short.
        list(APPEND env WINEDEBUG=-all,warn+heap)
        list(APPEND A_LABELS heapcheck)
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
                         WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
    if(env)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    endif()
    if(A_HEAPCHECK)
        set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "warn:heap")
    endif()
    if(A_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
    endif()
endfunction()

if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
    file(WRITE ${CMAKE_BINARY_DIR}/benchmarks.txt "")
endif()

function(nx_bench name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_include_directories(${name} SYSTEM PRIVATE ${NX_VULKAN_INCLUDE})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    add_dependencies(benchmarks ${name})
    # tools/bench runs every benchmark listed here.
    file(APPEND ${CMAKE_BINARY_DIR}/benchmarks.txt "${name}\n")
endfunction()

macro(nx_include_fragments)
    # No CONFIGURE_DEPENDS: tools/build configures before every build, which
    # finds new files, and an unchanged tree then leaves Ninja nothing to do.
    file(GLOB nx_fragments ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
    list(SORT nx_fragments)
    foreach(fragment IN LISTS nx_fragments)
        include(${fragment})
    endforeach()
endmacro()
