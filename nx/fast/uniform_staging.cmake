#Staging of uniform and storage bytes for the draw path, with the pending
#write - back list, and the rigid instance smoothing of vertex transforms.
nx_library(nx_fast_staging SOURCES uniform_staging.cpp rigid_smoothing.cpp instance_substitution.cpp
            DEPS nx_fast nx_skin nx_nvn_submission nx_nvn_draw)
