# appletOE: the application proxy, its message queue and launch parameter,
# storages and the controller-support applet.
target_sources(nx_hle PRIVATE applet.cpp)
