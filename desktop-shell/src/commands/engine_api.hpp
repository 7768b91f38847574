#pragma once
// The one place the command layer includes engine headers: the engine's operations, records
// and the small text helpers the commands share with it.

#include "catalog.hpp"
#include "config.hpp"
#include "engine.hpp"
#include "engine_watch.hpp"
#include "errors.hpp"
#include "filters.hpp"
#include "job.hpp"
#include "library.hpp"
#include "path_compare.hpp"
#include "providers.hpp"
#include "secrets.hpp"
#include "strict_json.hpp"
#include "trim.hpp"
#include "utf8.hpp"
