# The control codes, the controls edits and the pointer queries, the display
# options with their confirmation, and the input queries of the prompts.
target_sources(nx_plat PRIVATE
    controls_edit.cpp
    display_options.cpp
    pointer_query.cpp
    prompt_input.cpp)
# The control-code table connects itself to the window procedure from a static
# object: nothing references it, so the program and its tests link it whole.
add_library(nx_plat_control_units OBJECT host_control.cpp)
target_link_libraries(nx_plat_control_units PUBLIC nx_plat)
