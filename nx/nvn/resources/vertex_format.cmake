# Vertex attribute formats in Vulkan terms.
target_sources(nx_nvn_resources PRIVATE vertex_format.cpp)
