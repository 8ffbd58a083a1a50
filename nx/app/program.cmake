add_executable(Vorelin WIN32 main.cpp)
target_include_directories(Vorelin PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(Vorelin PRIVATE -municode)
