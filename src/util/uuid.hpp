#pragma once
#include <string>

namespace util {

// Random (version 4) UUID, 36 characters, lower case.
std::string NewUuidV4();

}  // namespace util
