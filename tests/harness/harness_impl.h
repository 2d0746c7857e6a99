/*
 * Polls a predicate against a steady-clock deadline, testing it before the clock so that a zero
 * timeout still checks once.
 */
#pragma once

#include <thread>

namespace harness {

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

} // namespace harness
