#pragma once

#include <qcoro/qcorotask.h>

// Whether a finished task ended by throwing Error. QCoro::waitFor cannot tell: it never returns
// for a task that throws. Wait for task.isReady() first.
template<typename Error, typename T>
bool endedWith(QCoro::Task<T>& task)
{
    if (!task.isReady())
        return false;
    bool threw = false;
    auto look = [](QCoro::Task<T>& finished, bool& caught) -> QCoro::Task<> {
        try {
            co_await finished;
        } catch (const Error&) {
            caught = true;
        }
    };
    look(task, threw);  // a finished task resumes at once
    return threw;
}
