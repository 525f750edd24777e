/*
 * Declares the fixed texts that error messages are built from. Each is an extern std::string
 * constructed at program start, so static initializers in other source files cannot count on it
 * being ready.
 */
#pragma once
// Message table: every operation builds its error text by plain concatenation of
// these texts, literal texts and details; no separator is ever added.

#include <string>

extern const std::string MODBUS_ERRMSG_PROC_FAILED_TO_WRITE;
extern const std::string MODBUS_ERRMSG_PROC_FAILED_TO_RESTART;
extern const std::string MODBUS_ERRMSG_PROC_FAILED_TO_SCAN_SERIAL_PORT;
extern const std::string MODBUS_ERRMSG_PROC_FAILED_TO_CLONE;
extern const std::string MODBUS_ERRMSG_PROC_FAILED_TO_IMPORT;
extern const std::string MODBUS_ERRMSG_PROC_FAILED_TO_EXPORT;
// The client appends the libmodbus text straight to the read, write and set-slave texts, so any
// gap between the two has to come from the text itself.
extern const std::string MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_INPUT;
extern const std::string MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_HOLDING;
extern const std::string MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_DISCRETE;
extern const std::string MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_COIL;
extern const std::string MODBUS_ERRMSG_CLIENT_IS_NOT_CONNECTED;
extern const std::string MODBUS_ERRMSG_CLIENT_FAILED_TO_WRITE_REG;
extern const std::string MODBUS_ERRMSG_CLIENT_FAILED_TO_WRITE_BIT;
extern const std::string MODBUS_ERRMSG_CLIENT_FAILED_TO_SET_SLAVE;
// Here the client puts ": " between this text and the libmodbus one, unlike for the context
// creation text below.
extern const std::string MODBUS_ERRMSG_CLIENT_FAILED_TO_CONNECT_CTX;
extern const std::string MODBUS_ERRMSG_CLIENT_FAILED_TO_CREATE_MODBUS_CTX;
extern const std::string MODBUS_ERRMSG_UTIL_FAILED_TO_SET_UTC_TIME;
extern const std::string MODBUS_ERRMSG_UTIL_FAILED_TO_ANALYZE;
extern const std::string MODBUS_ERRMSG_UNEXPECTED;
extern const std::string MODBUS_ERRMSG_MAP_FAILED_TO_GET;
// Follows the path and a space when an insert meets a torn-down parent, and stands alone when a
// find or delete misses.
extern const std::string MODBUS_ERRMSG_MGR_NOT_EXISTS;
extern const std::string MODBUS_ERRMSG_MGR_ALREADY_EXISTS;
extern const std::string MODBUS_ERRMSG_NODE_FAILED_TO_DELETE;
extern const std::string MODBUS_ERRMSG_NODE_FAILED_TO_SET_VALUE;
extern const std::string MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE;
extern const std::string MODBUS_ERRMSG_NODE_FAILED_TO_CREATE;
extern const std::string MODBUS_ERRMSG_NOT_SUPPORT;
extern const std::string MODBUS_ERRMSG_VALUE_IS_NULL;
extern const std::string MODBUS_ERRMSG_PARAMETER_INVALID;
