#pragma once

#include <algorithm>
#include <thread>

namespace util {

// The cores this process may run on, at least 1 (the standard allows 0 for "unknown").
inline unsigned CoreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace util
