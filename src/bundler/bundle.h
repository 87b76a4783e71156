#pragma once
// What the build generated from the configuration file and the page folder. Each program
// links exactly one bundle library (quenlix::bundle for the application; tests make their own
// with quenlix_bundle()).

#include "base/result.h"
#include "framework/context.h"

namespace quenlix::bundle {

// The page's files as stored (brotli), with the script hashes.
const framework::AssetTable& asset_table();

// The application's context: the built-in configuration with the given asset table.
Result<framework::AppContext> build_context(const framework::AssetTable& assets);

}  // namespace quenlix::bundle
