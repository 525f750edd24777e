# The poll line: turns of the devices of one line (a healthy device beside a slave that
# never answers, against the same device alone) and the poll cycle's own cost per request
# next to a plain libmodbus loop.
modbus_link_bench(bench_line ${CMAKE_CURRENT_LIST_DIR}/line_fairness.cpp)
target_link_libraries(bench_line PRIVATE modbus_engine modbus_test_support oru_sdk_testing
                                         benchmark::benchmark_main)
