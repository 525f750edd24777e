#include "model/modbus_folder.h"

Folder::~Folder() { delete configMap_; }
