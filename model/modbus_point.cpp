#include "model/modbus_point.h"

Point::Point() = default;

Point::~Point() { delete configMap_; }
