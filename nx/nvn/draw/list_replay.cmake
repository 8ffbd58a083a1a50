# The command-list replay driver, a library of its own above the draw path's
# replay state and the replay-side clears and transfers. The submission
# reaches it through its list replayer, which the queue folder's unit installs.
nx_library(nx_nvn_list_replay SOURCES list_replay.cpp DEPS nx_nvn_cmd nx_nvn_cmd_replay nx_nvn_draw)
