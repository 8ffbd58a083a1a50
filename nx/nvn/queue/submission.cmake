#Submission replay and the synchronous GPU submit, above the context and the
#command lists.
nx_library(nx_nvn_submission SOURCES submission.cpp async_submit.cpp DEPS nx_nvn_vulkan nx_nvn_cmd
               nx_skin nx_nvn_gpu_diag)
