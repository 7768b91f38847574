#pragma once
// StageEnv: what every stage of one job's pipeline carries, bundled so a stage takes it whole
// instead of as loose parameters. Made by the pipeline's opening once the work folder is known
// (or by a test); lent by reference to each stage, which never keeps it beyond its own run.

#include <filesystem>
#include <stop_token>
#include <string>

#include "pipeline/job_context.hpp"
#include "pipeline/progress.hpp"

namespace tessuro {

struct StageEnv {
  std::filesystem::path dir;  // the job's work folder
  MediaTools tools;
  std::string language;  // the transcription language as stored in the settings
  ProgressFn progress = ignore_progress();
  std::stop_token stop;
};

}  // namespace tessuro
