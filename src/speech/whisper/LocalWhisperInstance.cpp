#include "speech/whisper/LocalWhisperInstance.h"

#include "modelfiles/BpeTokenizer.h"
#include "modelfiles/SafeTensorsFile.h"
#include "speech/whisper/LogMelSpectrogram.h"
#include "speech/whisper/ThreadPool.h"
#include "speech/whisper/WhisperModel.h"
#include "speech/whisper/WhisperTranscriber.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cblas.h>

#include <mutex>

namespace {

const char* const kRequiredFiles[] = {"config.json", "model.safetensors", "tokenizer.json"};

QByteArray readFile(const QString& path, qint64 limit)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw WhisperError(QStringLiteral("Cannot read %1: %2.").arg(path, f.errorString()).toStdString());
    if (f.size() > limit)
        throw WhisperError(QStringLiteral("The file %1 is too large.").arg(path).toStdString());
    return f.readAll();
}

// The engine splits products across its own threads; BLAS itself must stay on the calling
// thread so that concurrent calls do not fight over one BLAS thread pool.
void singleThreadedBlas()
{
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

LocalWhisperInstance::LocalWhisperInstance() = default;
LocalWhisperInstance::~LocalWhisperInstance() = default;

bool LocalWhisperInstance::hasModelFiles(const QString& folder)
{
    for (const char* name : kRequiredFiles)
        if (!QFileInfo(QDir(folder).filePath(QLatin1String(name))).isFile())
            return false;
    return true;
}

std::shared_ptr<LocalWhisperInstance> LocalWhisperInstance::load(const QString& folder, int threads)
{
    singleThreadedBlas();
    const QDir dir(folder);
    for (const char* name : kRequiredFiles)
        if (!QFileInfo(dir.filePath(QLatin1String(name))).isFile())
            throw WhisperError(QStringLiteral("The model folder %1 has no %2.")
                                   .arg(QDir::toNativeSeparators(folder), QLatin1String(name))
                                   .toStdString());

    std::shared_ptr<LocalWhisperInstance> instance(new LocalWhisperInstance);
    const QString configPath = dir.filePath(QStringLiteral("config.json"));
    const WhisperDimensions dims = WhisperDimensions::fromConfigJson(readFile(configPath, 1 << 20), configPath);

    const QString tokenizerPath = dir.filePath(QStringLiteral("tokenizer.json"));
    instance->m_tokenizer = BpeTokenizer::fromJson(readFile(tokenizerPath, 64 << 20), tokenizerPath);

    // Published checkpoints say whether they are multilingual in generation_config.json; without
    // it, the vocabulary size tells (51865 and up for the multilingual models).
    bool multilingual = dims.vocabularySize >= 51865;
    const QString generationPath = dir.filePath(QStringLiteral("generation_config.json"));
    if (QFileInfo(generationPath).isFile()) {
        const QJsonObject o = QJsonDocument::fromJson(readFile(generationPath, 4 << 20)).object();
        if (o.value(QLatin1String("is_multilingual")).isBool())
            multilingual = o.value(QLatin1String("is_multilingual")).toBool();
    }
    instance->m_tokens = WhisperSpecialTokens::fromTokenizer(*instance->m_tokenizer, dims.vocabularySize, multilingual);

    const int count = threads > 0 ? threads : std::max(1, QThread::idealThreadCount());
    instance->m_pool = std::make_shared<ThreadPool>(count);
    instance->m_model = std::make_unique<WhisperModel>(
        dims, std::make_shared<const SafeTensorsFile>(dir.filePath(QStringLiteral("model.safetensors"))),
        instance->m_pool);
    instance->m_frontEnd = std::make_unique<LogMelSpectrogram>(dims.nMels);
    return instance;
}

const WhisperTokenizer* LocalWhisperInstance::tokenizer() const
{
    return m_tokenizer.get();
}

int LocalWhisperInstance::maxTokenContext() const
{
    return m_model->textContext() / 2;
}

std::vector<WhisperResult> LocalWhisperInstance::transcribe(const std::vector<float>& samples,
                                                            const WhisperDecodingOptions& options,
                                                            const CancelToken& cancel)
{
    WhisperTranscriber transcriber(*m_model, *m_tokenizer, m_tokens, *m_frontEnd);
    return {transcriber.transcribe(samples, options, cancel)};
}
