# The program's wiring of the lower folders seen from below, with the precise
# guest sleep switched on as the program's start-up table does.
nx_test(nx_app_runtime_wiring_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_wiring_test.cpp
    DEPS nx_runtime_wiring_units guest_tables
    ENV NX_HEADLESS=1 VORELIN_GUEST_PRECISE_SLEEP=1 TIMEOUT 120)
