#pragma once

#include "lm/LocalLanguageModel.h"
#include "lm/QuantKernels.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <vector>

// The synthetic checkpoints and reference numbers written by tools/make-lm-fixtures.py.
namespace LmFixtures {

inline QString folder(const QString& name = QString())
{
    // From the build, not __FILE__: ccache with a base folder makes __FILE__ relative.
    const QString root = QStringLiteral(KIV_TESTS_DIR "/lm/fixtures");
    return name.isEmpty() ? root : root + QLatin1Char('/') + name;
}

inline QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QJsonObject reference(const QString& model)
{
    return QJsonDocument::fromJson(read(folder(model + QStringLiteral("-reference.json")))).object();
}

inline std::vector<int> ints(const QJsonValue& v)
{
    std::vector<int> out;
    for (const QJsonValue& x : v.toArray())
        out.push_back(int(x.toDouble()));
    return out;
}

inline std::vector<double> numbers(const QJsonValue& v)
{
    std::vector<double> out;
    for (const QJsonValue& x : v.toArray())
        out.push_back(x.toDouble());
    return out;
}

// A container of the fixture model on the given kernels (default: the portable path).
inline std::shared_ptr<LanguageModelContainer> load(const QString& model, const QuantKernels* kernels = nullptr,
                                                    int threads = 2)
{
    LocalLanguageModelFactory factory(threads, kernels ? kernels : &QuantKernelSet::portable());
    LanguageModelConfiguration configuration;
    configuration.repository = QStringLiteral("test/") + model;
    return factory.loadFolder(folder(model), configuration, {});
}

inline LocalLanguageModel& model(LanguageModelContainer& container)
{
    return *LocalLanguageModelFactory::modelOf(container);
}

}  // namespace LmFixtures
