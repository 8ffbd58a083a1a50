# The GPU busy profile brackets the asynchronous submission's parts with
# timestamps, so it sits above the Vulkan context: a library of its own that
# the submission links.
nx_library(nx_nvn_gpu_busy SOURCES gpu_busy.cpp DEPS nx_nvn_vulkan)
