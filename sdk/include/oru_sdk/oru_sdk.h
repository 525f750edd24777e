#pragma once
// The whole link SDK core.

#include <oru_sdk/action.h>
#include <oru_sdk/error.h>
#include <oru_sdk/invocation.h>
#include <oru_sdk/json.h>
#include <oru_sdk/link.h>
#include <oru_sdk/logger.h>
#include <oru_sdk/node.h>
#include <oru_sdk/node_path.h>
#include <oru_sdk/path_pattern.h>
#include <oru_sdk/responder.h>
#include <oru_sdk/types.h>
#include <oru_sdk/variant.h>
