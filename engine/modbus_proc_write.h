#pragma once
// The write of coils and holding registers to a device's slave (WriteCoilProc and
// WriteHoldingProc), below both the value codec's write converters and the point
// operations' SetValueProc.
//
// Each returns the number of coils or registers written, or a negative value with the
// reason in `err`. Up to three attempts, each under the line's polling mutex and then the
// device mutex, as a poll cycle takes them, so a write never shares the line's libmodbus
// context with a poll or another write.

#include <cstdint>
#include <string>

#include "model/modbus_device.h"

int WriteCoilProc(Device* device, uint32_t address, uint32_t count, unsigned char* coils, std::string& err);
int WriteHoldingProc(Device* device, uint32_t address, uint32_t count, unsigned short* registers, std::string& err);
