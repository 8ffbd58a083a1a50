# The GPU busy profile, the labelled GPU profile and the zero-draw queries
# record into the replayed command buffers, so they sit above the Vulkan
# context: a library of their own that the submission and the replay link.
nx_library(nx_nvn_gpu_diag SOURCES gpu_busy.cpp gpu_profile.cpp DEPS nx_nvn_vulkan)
