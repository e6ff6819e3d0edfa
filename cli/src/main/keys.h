// The product's key prefixes, shared with the daemon.
#pragma once

#include "product_keys.h"

namespace velko::cli {

using core::has_prefix;
using core::kAdminKeyPrefix;
using core::kDeviceKeyPrefix;
using core::kJoinTokenPrefix;

}  // namespace velko::cli
