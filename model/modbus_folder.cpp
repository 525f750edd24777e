/*
 * Defines the folder's destructor out of line; its members are destroyed by default.
 */
#include "model/modbus_folder.h"

Folder::~Folder() = default;
