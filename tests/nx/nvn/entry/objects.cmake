nx_test(nx_nvn_object_registry_test SOURCES object_registry_test.cpp
        DEPS nx_nvn_cmd nx_nvn_draw nx_test_support nx_skin_units nx_fast_draw_units)
