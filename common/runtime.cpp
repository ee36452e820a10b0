/*
 * Starts and stops the two thread pools; the work guard keeps idle workers inside run() until
 * stop() is called.
 */
#include "common/runtime.h"

namespace common {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : m_io(static_cast<int>(worker_threads)), m_work_guard(boost::asio::make_work_guard(m_io)),
      m_blocking(blocking_threads == 0 ? 1 : blocking_threads) {
    if (worker_threads == 0)
        worker_threads = 1;
    m_workers.reserve(worker_threads);
    for (unsigned i = 0; i < worker_threads; ++i)
        m_workers.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    if (m_stopped)
        return;
    // Set first, so the destructor's call after an explicit stop() returns at once.
    m_stopped = true;
    m_work_guard.reset();
    m_io.stop();
    m_blocking.stop();
    // Both pools are told to stop before either is joined.
    for (auto& worker : m_workers)
        worker.join();
    m_blocking.join();
}

} // namespace common
