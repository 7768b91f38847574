/*
 * Small callbacks: shared no-op callbacks, report_progress forwarding each report to set_working
 * for one job id, and stage adapters that capture the caller's ProgressFn by reference.
 */
#include "pipeline/progress.hpp"

namespace tessuro {

const ProgressFn& ignore_progress() {
  // A static, so the returned reference stays valid for every caller.
  static const ProgressFn kNoop = [](Progress) {};
  return kNoop;
}

const FractionFn& ignore_fraction() {
  static const FractionFn kNoop = [](double) {};
  return kNoop;
}

ProgressFn report_progress(SetWorkingStatus set_working, std::uint64_t job_id) {
  return [set_working = std::move(set_working), job_id](Progress progress) {
    set_working(job_id, progress.stage, progress.fraction);
  };
}

FractionFn translate_progress(const ProgressFn& progress) {
  return [&progress](double fraction) { progress(Progress{Stage::Translating, fraction}); };
}

FractionFn extract_progress(const ProgressFn& progress) {
  return [&progress](double fraction) { progress(Progress{Stage::Extracting, fraction}); };
}

}  // namespace tessuro
