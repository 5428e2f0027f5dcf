#pragma once

#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <mutex>

// The address space that patches being applied may map at once, shared by every worker of
// the process.
//
// Applying a patch maps the old file, the patch and the new file whole. A 32-bit process
// has 2 GiB of address space, part of it taken by its libraries and heaps; five workers
// each applying a large patch would together ask for more than is left, and a mapping
// refused halfway costs the patch. So a worker reserves its three files' bytes here first:
// it waits while others hold the budget, checking its stop flag, and falls back to the
// whole file when its patch alone could never fit.
class MappingBudget
{
public:
    explicit MappingBudget(qint64 capacity) : m_capacity(capacity) {}
    MappingBudget(const MappingBudget &) = delete;
    MappingBudget &operator=(const MappingBudget &) = delete;

    // The process's own: zstdpatch::kMaxMapped32 in a 32-bit process, unbounded otherwise.
    static MappingBudget &process();

    qint64 capacity() const { return m_capacity; }
    // Bytes reserved at the moment; for tests and diagnostics.
    qint64 inUse() const;

    // Reserves `bytes`, waiting as long as others hold too much. False at once when the
    // bytes exceed the whole capacity, and as soon as `stop` becomes non-zero while waiting.
    bool acquire(qint64 bytes, const std::atomic<int> &stop);
    void release(qint64 bytes);

private:
    const qint64 m_capacity;
    mutable std::mutex m_mutex; // std types: visible to ThreadSanitizer
    std::condition_variable m_freed;
    qint64 m_used = 0;
};

// A reservation held for a scope; released when it ends.
class MappingReservation
{
public:
    MappingReservation(MappingBudget &budget, qint64 bytes, const std::atomic<int> &stop)
        : m_budget(budget), m_bytes(bytes), m_held(budget.acquire(bytes, stop))
    {
    }
    ~MappingReservation()
    {
        if (m_held)
            m_budget.release(m_bytes);
    }
    MappingReservation(const MappingReservation &) = delete;
    MappingReservation &operator=(const MappingReservation &) = delete;

    bool held() const { return m_held; }

private:
    MappingBudget &m_budget;
    const qint64 m_bytes;
    const bool m_held;
};
