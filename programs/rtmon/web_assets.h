// The console's page and the plotting library, built into rtmon so that it serves them from
// anywhere without reaching the internet.
#pragma once

#include <stddef.h>

namespace rtmon {

struct WebAsset {
    const char* path;  // the URL path it is served at
    const char* type;  // its content type
    const char* body;
    size_t size;
};

extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

}  // namespace rtmon
