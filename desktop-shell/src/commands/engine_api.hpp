#pragma once
// The one place the command layer includes engine headers: the engine's operations, records
// and the small text helpers the commands share with it.

#include <tessuro/catalog.hpp>
#include <tessuro/config.hpp>
#include <tessuro/engine.hpp>
#include <tessuro/engine_watch.hpp>
#include <tessuro/errors.hpp>
#include <tessuro/fatal.hpp>
#include <tessuro/filters.hpp>
#include <tessuro/job.hpp>
#include <tessuro/job_queue.hpp>
#include <tessuro/library.hpp>
#include <tessuro/path_compare.hpp>
#include <tessuro/providers.hpp>
#include <tessuro/secrets.hpp>
#include <tessuro/strict_json.hpp>
#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>
#include <tessuro/version.hpp>
