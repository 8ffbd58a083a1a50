# The descriptor-buffer payload writers installed for the material stage,
# from a static object: linked whole by the program (nothing references it).
add_library(nx_nvn_material_writer_units OBJECT material_writers.cpp)
target_link_libraries(nx_nvn_material_writer_units PUBLIC nx_nvn_native_pipelines nx_nvn_draw)
