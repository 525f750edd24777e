# The link SDK core: cost of publishing a value through the responder.
modbus_link_bench(bench_sdk ${CMAKE_CURRENT_LIST_DIR}/sdk_set_node_value.cpp)
target_link_libraries(bench_sdk PRIVATE oru_sdk)
