// SPDX-License-Identifier: MIT
#ifndef MAROVEX_WORK_POOL_H
#define MAROVEX_WORK_POOL_H

// Internal (not installed): threads kept between calls for work cut into a
// few jobs, so that a call that takes a millisecond does not pay for
// starting threads each time.

#include <functional>

namespace marovex_work {

// Runs job(0), ..., job(count - 1) and returns when all have run: job(0) on
// the calling thread, the others on threads of the process's pool (started
// when first needed, kept until the process ends) or, where no thread can
// be started, on the calling thread too. Calls from several threads take
// turns. A job must not call run_jobs itself.
void run_jobs(int count, const std::function<void(int)>& job);

}  // namespace marovex_work

#endif
