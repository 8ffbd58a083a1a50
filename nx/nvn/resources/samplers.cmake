# Texture and sampler pools, samplers and their plans. The entries register
# from static objects and go with the pool units, linked whole.
target_sources(nx_nvn_resources PRIVATE sampler.cpp sampler_plan.cpp)
target_sources(nx_nvn_pool_units PRIVATE descriptor_pool_entries.cpp)
