nx_test(nx_plat_dualsense_test SOURCES dualsense_test.cpp DEPS nx_plat TIMEOUT 120)
