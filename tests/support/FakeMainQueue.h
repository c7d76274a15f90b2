#pragma once

#include "core/MainQueue.h"

#include <map>
#include <utility>

// A main queue on a clock the test moves: work runs only inside runPending() and advance(), in
// order of due time, then of scheduling.
class FakeMainQueue : public MainQueue {
public:
    double now() const override { return m_now; }

    Token schedule(double delaySeconds, std::function<void()> work) override
    {
        const Token token = m_next++;
        m_work.emplace(std::make_pair(m_now + std::max(0.0, delaySeconds), token), std::move(work));
        return token;
    }

    void cancel(Token token) override
    {
        for (auto it = m_work.begin(); it != m_work.end(); ++it) {
            if (it->first.second == token) {
                m_work.erase(it);
                return;
            }
        }
    }

    // Runs everything due by now, including work that work scheduled for now.
    void runPending() { runUntil(m_now); }

    // Moves the clock forward, running work as its time comes.
    void advance(double seconds) { runUntil(m_now + seconds); }

    void setNow(double seconds) { m_now = seconds; }
    size_t pendingCount() const { return m_work.size(); }

private:
    void runUntil(double end)
    {
        while (!m_work.empty() && m_work.begin()->first.first <= end) {
            auto first = m_work.begin();
            m_now = std::max(m_now, first->first.first);
            std::function<void()> work = std::move(first->second);
            m_work.erase(first);
            work();
        }
        m_now = std::max(m_now, end);
    }

    double m_now = 0;
    Token m_next = 1;
    std::map<std::pair<double, Token>, std::function<void()>> m_work;
};
