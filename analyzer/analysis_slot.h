#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvel::analyzer {

// One analysis at a time. Uploads that arrive while one runs wait their turn, but only so many
// and only so long: a caller that gets no turn answers "busy" instead of piling up.
class AnalysisSlot {
public:
    AnalysisSlot(int max_waiting, std::chrono::milliseconds max_wait)
        : _max_waiting(max_waiting), _max_wait(max_wait) {}

    // Held while an analysis runs; released when destroyed.
    class Turn {
    public:
        explicit Turn(AnalysisSlot* slot) : _slot(slot) {}
        Turn(Turn&& other) noexcept : _slot(other._slot) { other._slot = nullptr; }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (_slot)
                _slot->_release();
        }
        explicit operator bool() const { return _slot != nullptr; }

    private:
        AnalysisSlot* _slot;
    };

    // The turn, or an empty one when too many wait already, the wait ran out or the slot is
    // closed.
    Turn acquire() {
        std::unique_lock lock(_mutex);
        if (_closed)
            return Turn(nullptr);
        if (!_busy) {
            _busy = true;
            return Turn(this);
        }
        if (_waiting >= _max_waiting)
            return Turn(nullptr);
        ++_waiting;
        const bool got = _free.wait_for(lock, _max_wait, [this] { return !_busy || _closed; });
        --_waiting;
        if (!got || _closed)
            return Turn(nullptr);
        _busy = true;
        return Turn(this);
    }

    // No turn is given any more; those waiting get none at once (the service is stopping).
    void close() {
        {
            std::lock_guard lock(_mutex);
            _closed = true;
        }
        _free.notify_all();
    }

private:
    void _release() {
        {
            std::lock_guard lock(_mutex);
            _busy = false;
        }
        _free.notify_one();
    }

    const int _max_waiting;
    const std::chrono::milliseconds _max_wait;
    std::mutex _mutex;
    std::condition_variable _free;
    bool _busy = false;
    bool _closed = false;
    int _waiting = 0;
};

} // namespace korvel::analyzer
