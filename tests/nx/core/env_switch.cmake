# The reading forms of environment switches.
nx_test(nx_core_env_switch_test SOURCES env_switch_test.cpp)
