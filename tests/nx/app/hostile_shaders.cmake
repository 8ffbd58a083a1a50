# Hostile shader modules in the sample's pack, through the program windowed on
# the software driver with the validation layer. Its window shares the test
# display with the screen test's.
nx_test(nx_app_hostile_shader_test SOURCES hostile_shader_test.cpp DEPS nx_test_support VULKAN
        TIMEOUT 900 LABELS sample)
add_dependencies(nx_app_hostile_shader_test Vorelin vorelin_sample)
set_tests_properties(nx_app_hostile_shader_test PROPERTIES RESOURCE_LOCK display_foreground)
