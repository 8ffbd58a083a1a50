# Submission replay, the synchronous and asynchronous GPU submits and the
# replay queue with its thread: the lower library of the folder, above the
# draw path, which the queue entries and the present build on.
nx_library(nx_nvn_submission SOURCES submission.cpp async_submit.cpp replay_queue.cpp word_wait.cpp
           replay_stamps.cpp
           DEPS nx_nvn_vulkan nx_nvn_cmd nx_nvn_resources nx_nvn_gpu_diag)
# Makes the list replay driver the submission's list replayer before the
# program starts: nothing references the unit, so the program links it whole.
add_library(nx_nvn_list_replay_units OBJECT list_replay_units.cpp)
target_link_libraries(nx_nvn_list_replay_units PUBLIC nx_nvn_list_replay nx_nvn_submission)
# The diagnostics' stages of every submission and the headless present's
# capture, installed from a static object: linked whole by the program and
# the tests that want dumps.
add_library(nx_nvn_dump_units OBJECT diagnostic_stages.cpp)
target_link_libraries(nx_nvn_dump_units PUBLIC nx_nvn_dumps nx_nvn_submission)
