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
