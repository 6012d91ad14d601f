/*
 * Returns one shared SteadyClock, built on the first call and used by the whole process.
 */
#include "base/clock.h"

namespace tarvolin::remote {

MonotonicClock& steadyClock() noexcept {
    static SteadyClock clock;
    return clock;
}

}  // namespace tarvolin::remote
