#pragma once
// The data-pipeline actions of the hidden "apply_configuration" node: "@call" applies
// a data-pipeline document, "@remove" removes what one created. Both answer with the
// SDK's ActionValuesResult.
//
// "@call" builds, below the root, the connection named by the document's first
// "devices" entry (with its health status), one auto-polling device per "metrics"
// entry and one point "value" per device, all through the same add operations as the
// user's actions. The devices and points go only below the connection and devices that
// this call made. When anything fails after the connection was created, that connection
// (and so everything below it) is deleted again, while it is still the one at its path;
// a connection of the same name that existed before the call, or that another client
// made after this call's own was deleted, is never touched. The answer is ["SUCCESS",
// health-status path] or one failure text.

#include <memory>
#include <string>
#include <system_error>

#include <oru_sdk/oru_sdk.h>

struct AddScope;

void apply_data_pipeline_source_configuration_action(
    const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream, const zelko::oru_sdk::NodePath& owner,
    const zelko::oru_sdk::Variant& params, const std::error_code& ec);

void remove_data_pipeline_action(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                                 const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                                 const std::error_code& ec);

namespace modbus_data_pipeline {

// Builds the TCP line of `device` (the document's first "devices" entry) below `parent`
// and then its metrics. `made` receives the connection once the add-connection
// operation of this call has succeeded, so the caller knows what there is to roll back.
// Raises zelko::oru_sdk::exception on any failure.
void apply_data_pipeline_source_configuration_TCP(const zelko::oru_sdk::NodePath& parent,
                                                  const zelko::oru_sdk::Variant& device, AddScope& made);

// The serial RTU twin of the above.
void apply_data_pipeline_source_configuration_RTU(const zelko::oru_sdk::NodePath& parent,
                                                  const zelko::oru_sdk::Variant& device, AddScope& made);

// Adds one auto-polling device per "metrics" entry of `device` (in key order) below the
// connection parent / device["name"], each with one point "value": into the connection
// of `made` alone, and each point into its own device. Raises on failure; what was added
// before stays (the caller rolls the whole connection back).
void create_data_pipeline_metrics(const zelko::oru_sdk::NodePath& parent, const zelko::oru_sdk::VariantMap& device,
                                  const AddScope& made);

// Sends the failure answer "Failure: " + text + " (" + code + ":" + e.what() + ")",
// logging it at level 2 first.
void set_stream_error(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                      const zelko::oru_sdk::exception& e, const std::string& text);
// Sends a failure answer with the one value `value`.
void set_stream_error(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                      const zelko::oru_sdk::Variant& value);

}  // namespace modbus_data_pipeline
