#pragma once

#include <QtGlobal>
#include <functional>
#include <memory>

// Work deferred to a later turn of the main thread, optionally after a delay, with a monotonic
// clock to measure it by. Timing logic takes one of these so that tests can run it on a fake.
class MainQueue {
public:
    using Token = quint64;  // 0 never names work

    virtual ~MainQueue() = default;

    // Seconds on a monotonic clock; only differences mean anything.
    virtual double now() const = 0;
    // Runs work once on the main thread, no sooner than delaySeconds from now (0: next turn).
    virtual Token schedule(double delaySeconds, std::function<void()> work) = 0;
    // Forgets work that has not run yet; unknown or spent tokens are ignored.
    virtual void cancel(Token token) = 0;

    // The process's queue: a Qt event-loop one unless replaced.
    static MainQueue& shared();
    static std::shared_ptr<MainQueue> setShared(std::shared_ptr<MainQueue> queue);
};

// Runs work from the Qt event loop of the thread that created it.
class QtMainQueue : public MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    double now() const override;
    Token schedule(double delaySeconds, std::function<void()> work) override;
    void cancel(Token token) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
