#pragma once

// Helpers shared by the model download tests: waiting for coroutines (QCoro::waitFor never
// returns when the task throws), zip archives built with libarchive, and model folders.

#include "SpeechTestSupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QList>
#include <QString>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>

namespace ModelTest {

using ScopedEnv = SpeechTestSupport::ScopedEnvironment;
using SpeechTestSupport::waitUntil;

// A task's value or its failure. Waiting gives up after a generous guard so that a fault shows
// as a failed test instead of a hung run.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
};

template <typename T>
Outcome<T> await(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    QEventLoop loop;
    auto wait = [&]() -> QCoro::Task<> {
        try {
            outcome.value.emplace(co_await std::move(task));
        } catch (...) {
            outcome.error = std::current_exception();
        }
        outcome.finished = true;
        loop.quit();
    };
    QCoro::Task<> waiting = wait();
    if (!outcome.finished) {
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return outcome;
}

inline Outcome<bool> awaitVoid(QCoro::Task<> task)
{
    auto wrapped = [](QCoro::Task<> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    };
    return await(wrapped(std::move(task)));
}

// The description of the failure, or "" when there was none.
template <typename T>
QString errorText(const Outcome<T>& outcome)
{
    if (!outcome.error)
        return {};
    try {
        std::rethrow_exception(outcome.error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("<unknown>");
    }
}

// The failure as E, when it is one.
template <typename E, typename T>
std::optional<E> errorAs(const Outcome<T>& outcome)
{
    if (!outcome.error)
        return std::nullopt;
    try {
        std::rethrow_exception(outcome.error);
    } catch (const E& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

struct ZipEntry {
    enum class Kind { file, folder, symlink, hardlink };
    ZipEntry(QString name, QByteArray data = {}, Kind kind = Kind::file, QString linkTarget = {})
        : name(std::move(name)), data(std::move(data)), kind(kind), linkTarget(std::move(linkTarget))
    {
    }
    QString name;
    QByteArray data;       // file contents
    Kind kind = Kind::file;
    QString linkTarget;    // symlink and hardlink
};

// A zip archive holding the entries, in order.
QByteArray makeZip(const QList<ZipEntry>& entries);

// The synthetic Whisper checkpoint the engine's tests load (tests/whisper/fixtures, written by
// tools/make-whisper-fixtures.py): a model folder that loads, as an installed one must.
QString checkpointFolder();
// Its three files, config.json, model.safetensors and tokenizer.json, in that order.
QList<ZipEntry> modelFiles(const QString& prefix = QString());
// Writes those files into folder.
void writeModelFolder(const QString& folder);

QByteArray readFile(const QString& path);
bool writeFile(const QString& path, const QByteArray& bytes);

// Files in the temporary directory whose names start with prefix.
QStringList tempFilesStartingWith(const QString& prefix);

}  // namespace ModelTest
