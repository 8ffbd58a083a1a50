# The command-list replay driver, a library of its own above the draw path's
# replay state and the submission, which reaches it through its list
# replayer; the unit that installs it is linked whole by the program.
nx_library(nx_nvn_list_replay SOURCES list_replay.cpp
           DEPS nx_nvn_cmd nx_nvn_cmd_replay nx_nvn_draw nx_nvn_submission nx_fast)
add_library(nx_nvn_list_replay_units OBJECT list_replay_units.cpp)
target_link_libraries(nx_nvn_list_replay_units PUBLIC nx_nvn_list_replay)
