/*
 * Keeps a count of reserved bytes under one mutex; acquire sleeps on m_freed until its bytes fit,
 * and release must give back the same amount.
 */
#include "mappingbudget.h"

#include "zstdpatch.h"

#include <chrono>
#include <limits>

namespace {

// How often a waiting worker looks at its stop flag; a stop is never waited on longer.
constexpr std::chrono::milliseconds kStopPoll(50);

} // namespace

MappingBudget &MappingBudget::process()
{
    static MappingBudget budget(sizeof(void *) > 4 ? std::numeric_limits<qint64>::max()
                                                   : zstdpatch::kMaxMapped32);
    return budget;
}

qint64 MappingBudget::inUse() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_used;
}

bool MappingBudget::acquire(qint64 bytes, const std::atomic<int> &stop)
{
    if (bytes < 0 || bytes > m_capacity)
        return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Subtracting cannot overflow, while m_used + bytes could at the unbounded capacity. With 100
    // in all and 70 used, 40 waits because 30 < 40.
    while (m_capacity - m_used < bytes) {
        if (stop.load(std::memory_order_relaxed) != 0)
            return false;
        m_freed.wait_for(lock, kStopPoll);
    }
    m_used += bytes;
    return true;
}

void MappingBudget::release(qint64 bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_used -= bytes;
    }
    // Waiters want different amounts, so all recheck: one woken alone might still not fit.
    m_freed.notify_all();
}
