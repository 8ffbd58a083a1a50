# The control codes, the controls edits and the pointer queries, the display
# options with their confirmation, and the input queries of the prompts.
target_sources(nx_plat PRIVATE
    controls_edit.cpp
    display_options.cpp
    host_control.cpp
    pointer_query.cpp
    prompt_input.cpp)
