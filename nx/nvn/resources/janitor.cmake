# The janitor thread that resets retired frame slots off the replay thread.
target_sources(nx_nvn_resources PRIVATE janitor.cpp)
