# The replay state and the replay of one recorded command.
target_sources(nx_nvn_draw PRIVATE replay_state.cpp draw_statistics.cpp)
# Replayed writes into guest memory end the uploads that copied those bytes.
target_link_libraries(nx_nvn_draw PUBLIC nx_nvn_uploads)
