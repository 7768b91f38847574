#pragma once
// layer: pipeline
// The stages of one job's pipeline, as shown in its status.

namespace tessuro {

enum class Stage { Extracting, Transcribing, Translating, Saving };

}  // namespace tessuro
