#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace shell {

// A piece of work handed to the main thread. Move-only, so it can own a command's result.
class MainTask {
public:
    MainTask() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MainTask>>>
    MainTask(F function) : m_callable(std::make_unique<Model<F>>(std::move(function))) {}

    explicit operator bool() const noexcept { return m_callable != nullptr; }
    void operator()() { m_callable->call(); }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };
    template <class F> struct Model final : Concept {
        explicit Model(F f) : function(std::move(f)) {}
        void call() override { function(); }
        F function;
    };
    std::unique_ptr<Concept> m_callable;
};

// Tasks posted from any thread, taken all at once by the main thread. `push` reports whether the
// queue was empty before, so that the poster asks the event loop for one wake-up per batch
// instead of one per task (progress events arrive at the pace of the download's chunks).
class MainTaskQueue {
public:
    bool push(MainTask task) {
        std::lock_guard lock(m_tasks_mutex);
        m_tasks.push_back(std::move(task));
        return m_tasks.size() == 1;
    }

    std::vector<MainTask> take_all() {
        std::lock_guard lock(m_tasks_mutex);
        return std::exchange(m_tasks, {});
    }

private:
    std::mutex m_tasks_mutex;
    std::vector<MainTask> m_tasks;
};

} // namespace shell
