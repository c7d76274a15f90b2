/*
 * Runs deferred work from the Qt event loop. Each scheduled job gets its own single-shot timer, a
 * child of a private context object, filed under its token so that cancel can stop it. A timeout
 * first forgets the token and queues the timer's deletion, then runs the job. The shared queue is
 * created on first use and can be replaced.
 */
#include "core/MainQueue.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <cmath>
#include <utility>

struct QtMainQueue::Private {
    QElapsedTimer clock;
    QObject context;
    QHash<Token, QTimer*> pending;
    Token next = 1;
};

QtMainQueue::QtMainQueue()
    : d(std::make_unique<Private>())
{
    d->clock.start();
}

QtMainQueue::~QtMainQueue()
{
    // The timers are children of the context and go with it; their work never runs.
    d->pending.clear();
}

double QtMainQueue::now() const { return static_cast<double>(d->clock.nsecsElapsed()) / 1e9; }

MainQueue::Token QtMainQueue::schedule(double delaySeconds, std::function<void()> work)
{
    const Token token = d->next++;
    auto* timer = new QTimer(&d->context);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // Rounded up so the wait is never shorter than asked: 0.0004 s gives 1 ms and a negative delay
    // gives 0. The cap keeps the value inside int.
    const double ms = std::ceil(std::max(0.0, delaySeconds) * 1000.0);
    timer->setInterval(static_cast<int>(std::min(ms, 2.0e9)));
    QObject::connect(timer, &QTimer::timeout, &d->context, [this, token, timer, work = std::move(work)] {
        // Removed before the work runs, so cancelling its own token from inside the work does
        // nothing.
        d->pending.remove(token);
        timer->deleteLater();
        // A copy: the work may destroy the queue, and with it this connection.
        const std::function<void()> job = work;
        job();
    });
    d->pending.insert(token, timer);
    timer->start();
    return token;
}

void QtMainQueue::cancel(Token token)
{
    if (QTimer* timer = d->pending.take(token)) {
        timer->stop();
        timer->deleteLater();
    }
}

namespace {
std::shared_ptr<MainQueue>& sharedQueue()
{
    static std::shared_ptr<MainQueue> queue;
    return queue;
}
}  // namespace

MainQueue& MainQueue::shared()
{
    if (!sharedQueue())
        sharedQueue() = std::make_shared<QtMainQueue>();
    return *sharedQueue();
}

std::shared_ptr<MainQueue> MainQueue::setShared(std::shared_ptr<MainQueue> queue)
{
    return std::exchange(sharedQueue(), std::move(queue));
}
