#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cmath>
#include <vector>

// The synthetic checkpoints and reference numbers written by tools/make-whisper-fixtures.py.
namespace WhisperFixtures {

inline QString folder(const QString& name = QString())
{
    // The source folder as Qt Test records it: absolute, where __FILE__ may be relative to the
    // compiler's folder (ccache with a base directory) and so wrong from CTest's.
    const QString root = QStringLiteral(QT_TESTCASE_SOURCEDIR "/whisper/fixtures");
    return name.isEmpty() ? root : root + QLatin1Char('/') + name;
}

inline QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline const QJsonObject& reference()
{
    static const QJsonObject ref = QJsonDocument::fromJson(read(folder(QStringLiteral("reference.json")))).object();
    return ref;
}

inline std::vector<double> numbers(const QJsonValue& v)
{
    std::vector<double> out;
    for (const QJsonValue& x : v.toArray())
        out.push_back(x.toDouble());
    return out;
}

inline std::vector<int> ints(const QJsonValue& v)
{
    std::vector<int> out;
    for (const QJsonValue& x : v.toArray())
        out.push_back(x.toInt());
    return out;
}

// The test signal the script analyses: two tones and a slow chirp, 1.5 s at 16 kHz.
inline std::vector<float> testSignal()
{
    std::vector<float> x(24000);
    for (size_t i = 0; i < x.size(); ++i) {
        const double n = double(i);
        x[i] = float(0.4 * std::sin(2 * M_PI * 440.0 * n / 16000.0)
                     + 0.2 * std::sin(2 * M_PI * 3150.0 * n / 16000.0 + 0.3) * (n / 24000.0)
                     + 0.05 * std::sin(2 * M_PI * (200.0 + 0.05 * n) * n / 16000.0));
    }
    return x;
}

}  // namespace WhisperFixtures
