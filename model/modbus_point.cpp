/*
 * Defines the point's constructor and destructor out of line; both converters start null.
 */
#include "model/modbus_point.h"

Point::Point() = default;

Point::~Point() = default;
