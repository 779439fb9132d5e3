#include "analyzer/pipeline/pipeline.h"

#include "analyzer/pipeline/media.h"

#include <chrono>
#include <ctime>

namespace korvel::analyzer {

namespace {

std::string utc_now_iso() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

} // namespace

struct Pipeline::Impl {
    PipelineOptions options;
};

Pipeline::Pipeline(const PipelineOptions& options) : _impl(std::make_unique<Impl>()) {
    _impl->options = options;
}
Pipeline::~Pipeline() = default;

nlohmann::ordered_json Pipeline::analyze(const AnalysisRequest& request) {
    MediaLimits limits;
    limits.audio = _impl->options.speech;
    const MediaInfo info = decode_media(request.video_path, limits, [](const FrameView&) {});
    nlohmann::ordered_json record;
    record["summary"] = "A screen recording was received.";
    record["what_i_see"] = "";
    record["what_i_hear"] = "";
    record["diagnosis"] = "";
    record["likely_cause"] = "";
    record["suggested_fix"] = "";
    record["confidence"] = "none";
    record["context_for_ai"] = "";
    record["created_at"] = utc_now_iso();
    record["duration_seconds"] = info.duration;
    record["frames_decoded"] = info.frames_decoded;
    return record;
}

} // namespace korvel::analyzer
