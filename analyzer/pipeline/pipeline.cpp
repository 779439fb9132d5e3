#include "analyzer/pipeline/pipeline.h"

namespace korvel::analyzer {

struct Pipeline::Impl {};

Pipeline::Pipeline(const PipelineOptions&) : _impl(std::make_unique<Impl>()) {}
Pipeline::~Pipeline() = default;

nlohmann::ordered_json Pipeline::analyze(const AnalysisRequest&) {
    throw BadInput("the analysis pipeline is not built yet");
}

} // namespace korvel::analyzer
