# Prompt art recognised and composed from textures, atlases and tutorial
# files made by the test.
nx_test(nx_plat_prompt_art_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/prompt_art_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/plat_test_support.cpp
    DEPS nx_plat nx_runtime_wiring_units guest_tables nx_test_support
    TIMEOUT 120)
# The re-upload played on lavapipe under the validation layer.
nx_test(nx_plat_prompt_art_vulkan_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/prompt_art_vulkan_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/plat_test_support.cpp
    DEPS nx_plat nx_runtime_wiring_units guest_tables nx_test_support
    VULKAN TIMEOUT 120)
