#appletOE : the application proxy, its message queue and launch parameter,
#storages and the controller - support applet.
nx_library(nx_hle_applet SOURCES ${CMAKE_CURRENT_LIST_DIR} / applet.cpp DEPS nx_hle nx_core)
