# Native materials: plans and recipes, the memo, the linker and the
# per-submission descriptor sets.
target_sources(nx_nvn_draw PRIVATE material_plans.cpp material_memo.cpp material_ranges.cpp
    material_linker.cpp material_sets.cpp)
