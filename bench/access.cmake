# The access interface over loopback: a request on a kept-alive connection, next to a
# plain httplib server, and a request while idle clients hold connections.
modbus_link_bench(bench_access ${CMAKE_CURRENT_LIST_DIR}/access_requests.cpp)
target_link_libraries(bench_access PRIVATE oru_sdk_shell PkgConfig::HTTPLIB benchmark::benchmark_main)
