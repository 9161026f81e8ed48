#pragma once
// Counting the uses of API keys from the IO threads' coroutines. Each use adds one to the key's
// `usage_count` and sets `last_used`, and the caller goes on only once the database has it (the
// profile read after it shows the count). A key used by many requests at once is one hot row:
// one update per use would make them queue for its row lock one after another. So uses of one
// key are added together: while updates of a key are on their way (two at most in this
// process), the uses that arrive meanwhile gather and go as the next update (`usage_count + N`,
// the latest time). A use that finds fewer on their way goes at once, so a key used now and then
// costs what it did.
#include <string>

#include "store/async.hpp"
#include "util/time.hpp"

namespace api {

// Counts one use of the key with this id at `usedAt`; done when the update that holds it was
// answered (a failed update is logged by the store and not retried, as a single use was not).
store::async::Task<void> CountApiKeyUse(std::string keyId, util::Time usedAt);

}  // namespace api
