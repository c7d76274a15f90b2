#pragma once

#include <QString>
#include <functional>

// Carries model download progress and the end of each download, from whatever thread the
// transfer runs on, to the main thread, where the model store listens. Each report is its own
// queued call, and the callback is read when that call runs.
namespace ModelDownloadProgress {

// Set by the model store when it is created; read and called on the main thread only.
extern std::function<void(const QString& variant, double fraction)> onProgress;
extern std::function<void(const QString& variant)> onFinished;

// Both return at once; callable from any thread.
void report(const QString& variant, double fraction);
void finished(const QString& variant);

}  // namespace ModelDownloadProgress
