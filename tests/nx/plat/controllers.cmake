# Controllers: recorded Raw Input, fakes of the Windows.Gaming.Input
# interfaces, Wine's real factories, and XInput with injected entry points.
nx_test(nx_plat_controllers_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/dualsense_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/wgi_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/xinput_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/plat_test_support.cpp
    DEPS nx_plat guest_tables nx_test_support bcrypt
    TIMEOUT 120)
# XInput's library from the system folder, with a stand-in planted beside a
# copy of the test executable.
nx_test(nx_plat_xinput_plant_test SOURCES xinput_plant_test.cpp DEPS nx_plat nx_test_support
        TIMEOUT 120)
add_library(nx_plat_xinput_plant SHARED ${CMAKE_CURRENT_LIST_DIR}/xinput_plant.cpp)
set_target_properties(nx_plat_xinput_plant PROPERTIES PREFIX "")
add_dependencies(nx_plat_xinput_plant_test nx_plat_xinput_plant Vorelin)
nx_test_run(nx_plat_controllers_heapcheck_test EXECUTABLE nx_plat_controllers_test HEAPCHECK
            TIMEOUT 120)
