#pragma once
// Rebuilding one object of the device model from its node's "$" attributes: the
// stored tree at start-up (mode 1) and imported or cloned subtrees (mode 2).

#include <oru_sdk/node_path.h>
#include <oru_sdk/variant.h>

void RestoreIPConnection(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::VariantBase& cfg,
                         unsigned char mode);
void RestoreSerialConnection(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::VariantBase& cfg,
                             unsigned char mode);
void RestoreDevice(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::VariantBase& cfg, unsigned char mode);
void RestoreFolder(const zelko::oru_sdk::NodePath& path, unsigned char mode);
void RestorePoint(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::VariantBase& cfg, unsigned char mode);
