# The pipeline key hashes against their Python reference, the state-key map
# lookup and the vertex input descriptions.
find_program(NX_PYTHON3 python3 REQUIRED)
set(key_reference ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/key-reference)
add_custom_command(
    OUTPUT ${key_reference}/key-hashes.txt
    COMMAND ${CMAKE_COMMAND} -E make_directory ${key_reference}
    COMMAND ${NX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/pipeline_key_reference.py ${key_reference}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/pipeline_key_reference.py
    COMMENT "Reference values of the pipeline key hashes")
add_custom_target(nx_nvn_key_reference DEPENDS ${key_reference}/key-hashes.txt)
nx_test(nx_nvn_pipeline_key_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_key_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/vertex_input_test.cpp
    DEPS nx_nvn_shader TIMEOUT 60)
add_dependencies(nx_nvn_pipeline_key_test nx_nvn_key_reference)

# The same descriptions in real pipelines on the software driver.
find_program(NX_GLSLANG glslangValidator REQUIRED)
set(vertex_input_out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/shader-fixtures)
set(vertex_input_outputs)
foreach(source gap.vert pair.vert components.vert array.vert white.frag)
    string(REGEX REPLACE "\\..*" "" name ${source})
    set(out ${vertex_input_out}/vertex_input_${name}.spv)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${vertex_input_out}
        COMMAND ${NX_GLSLANG} -V -o ${out} ${CMAKE_CURRENT_LIST_DIR}/vertex_shaders/${source}
        DEPENDS ${CMAKE_CURRENT_LIST_DIR}/vertex_shaders/${source}
        COMMENT "Compiling the vertex input test shader ${source}"
        VERBATIM)
    list(APPEND vertex_input_outputs ${out})
endforeach()
add_custom_target(nx_nvn_vertex_input_shaders DEPENDS ${vertex_input_outputs})
nx_test(nx_nvn_vertex_input_pipeline_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/vertex_input_pipeline_test.cpp
        DEPS nx_nvn_shader nx_nvn_vulkan nx_nvn_shader_test_support nx_test_support
        ENV NX_HEADLESS=1 VULKAN TIMEOUT 120)
add_dependencies(nx_nvn_vertex_input_pipeline_test nx_nvn_vertex_input_shaders)
