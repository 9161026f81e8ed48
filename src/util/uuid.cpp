/*
 * Formats a random libuuid UUID, dropping the NUL that fills the 37th byte.
 */
#include "util/uuid.hpp"

#include <uuid/uuid.h>

namespace util {

std::string NewUuidV4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace util
