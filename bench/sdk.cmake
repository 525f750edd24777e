# The link SDK core: cost of publishing a value through the responder, and a store write
# of a plant-sized tree while values are published.
modbus_link_bench(bench_sdk ${CMAKE_CURRENT_LIST_DIR}/sdk_set_node_value.cpp ${CMAKE_CURRENT_LIST_DIR}/sdk_store_write.cpp)
target_link_libraries(bench_sdk PRIVATE oru_sdk_shell oru_sdk)
