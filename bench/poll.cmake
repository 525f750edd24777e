# The poll path (a polling device against the test slave, beside a plain libmodbus loop
# in the same run) and the cost of a point (heap bytes, "addpoint" time).
modbus_link_bench(bench_poll ${CMAKE_CURRENT_LIST_DIR}/poll_path.cpp ${CMAKE_CURRENT_LIST_DIR}/sdk_point_cost.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/poll_support.cpp)
target_link_libraries(bench_poll PRIVATE modbus_engine modbus_test_support benchmark::benchmark_main)
