# Modbus client and read converters: decode cost per point, and the request rate of the
# client next to plain libmodbus against the test slave on loopback.
modbus_link_bench(bench_client ${CMAKE_CURRENT_LIST_DIR}/client_decode.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/client_read.cpp)
target_link_libraries(bench_client PRIVATE modbus_engine modbus_test_support benchmark::benchmark_main)
