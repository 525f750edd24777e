#pragma once
// The data-pipeline actions of the hidden "apply_configuration" node: "@call" applies
// a data-pipeline document, "@remove" removes what one created. Both answer with the
// SDK's ActionValuesResult.

#include <memory>
#include <system_error>

#include <oru_sdk/oru_sdk.h>

void apply_data_pipeline_source_configuration_action(
    const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream, const zelko::oru_sdk::NodePath& owner,
    const zelko::oru_sdk::Variant& params, const std::error_code& ec);

void remove_data_pipeline_action(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                                 const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                                 const std::error_code& ec);
