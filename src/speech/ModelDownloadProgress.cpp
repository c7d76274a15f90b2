/*
 * Forwards progress and end-of-download events to the main thread, each as its own queued call on
 * the application object.
 */
#include "speech/ModelDownloadProgress.h"

#include <QCoreApplication>
#include <QMetaObject>

std::function<void(const QString&, double)> ModelDownloadProgress::onProgress;
std::function<void(const QString&)> ModelDownloadProgress::onFinished;

namespace {
template <typename Job>
void onMainThread(Job job)
{
    // Without an application object the event is silently dropped.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
}
}  // namespace

void ModelDownloadProgress::report(const QString& variant, double fraction)
{
    // The callback is read when the queued call runs, not when the event is reported.
    onMainThread([variant, fraction] {
        if (onProgress)
            onProgress(variant, fraction);
    });
}

void ModelDownloadProgress::finished(const QString& variant)
{
    onMainThread([variant] {
        if (onFinished)
            onFinished(variant);
    });
}
