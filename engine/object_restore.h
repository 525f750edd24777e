#pragma once
// Rebuilding one object of the device model from its node's "$" attributes: the
// stored tree at start-up (kAddByRestore) and imported or cloned subtrees (kAddByImport).

#include <cstdint>
#include <string>

#include <oru_sdk/node_path.h>
#include <oru_sdk/variant.h>

struct AddScope;

// Each gives 0 when the object was made, else -1: the failure is logged, and its text
// (the one logged) also goes to `failure` when one is given. A `scope` goes to the add
// operation (see AddScope): an import's objects go below the ones it made itself.
int RestoreIPConnection(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::VariantBase& cfg,
                        unsigned char mode, std::string* failure = nullptr, AddScope* scope = nullptr);
int RestoreSerialConnection(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::VariantBase& cfg,
                            unsigned char mode, std::string* failure = nullptr, AddScope* scope = nullptr);
int RestoreDevice(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::VariantBase& cfg, unsigned char mode,
                  std::string* failure = nullptr, AddScope* scope = nullptr);
int RestoreFolder(const zelko::oru_sdk::NodePath& path, unsigned char mode, std::string* failure = nullptr,
                  AddScope* scope = nullptr);
int RestorePoint(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::VariantBase& cfg, unsigned char mode,
                 std::string* failure = nullptr, AddScope* scope = nullptr);

// A number read from stored attributes or action parameters, as it is kept in an
// integer field: truncated toward zero, and the low 64 bits of that integer (cast the
// result to the field's width; -1 gives all ones). Non-finite values give 0.
uint64_t GetLowBitsFromNumber(double value);
