# The Modbus slave that bench/scale.py polls the real link process against.
add_executable(scale_server ${CMAKE_CURRENT_LIST_DIR}/scale_server.cpp)
target_link_libraries(scale_server PRIVATE PkgConfig::MODBUS)
