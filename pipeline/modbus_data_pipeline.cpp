// Placeholder bodies of the data-pipeline actions until the pipeline is built: each
// answers one failure value (the "Result" column) saying so.

#include "pipeline/modbus_data_pipeline.h"

#include <string>

using namespace zelko::oru_sdk;

namespace {

void AnswerNotAvailable(const std::shared_ptr<IActionResultStream>& stream, const std::string& action) {
  std::unique_ptr<ActionResult> row(new ActionValuesResult(false, {Variant(action + " is not available yet")}));
  stream->send_result(row);
}

}  // namespace

void apply_data_pipeline_source_configuration_action(const std::shared_ptr<IActionResultStream>& stream,
                                                     const NodePath&, const Variant&, const std::error_code&) {
  AnswerNotAvailable(stream, "apply_data_pipeline_source_configuration_action");
}

void remove_data_pipeline_action(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                                 const std::error_code&) {
  AnswerNotAvailable(stream, "remove_data_pipeline_action");
}
