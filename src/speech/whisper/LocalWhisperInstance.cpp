/*
 * Loads a Whisper model folder into a LocalWhisperInstance. Parts::read checks the required files,
 * parses config.json and tokenizer.json under size limits, and derives the special tokens. load
 * then builds a thread pool, a WhisperModel over the mapped safetensors sharing that pool, and a
 * log-mel front end sized to the model. loadProblem repeats the reading plus a weight shape check,
 * and turns any exception into a message instead of throwing. transcribe runs a new
 * WhisperTranscriber over these parts on every call.
 */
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

// hasModelFiles and Parts::read both walk this list, so a file a load needs is named here once.
const char* const kRequiredFiles[] = {"config.json", "model.safetensors", "tokenizer.json"};

// Fails on a file that cannot be opened, giving Qt's error text. It also refuses a file whose size
// exceeds limit bytes before reading any of it.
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
    // call_once sets the BLAS thread count a single time per process, on the first load, even when
    // loads run concurrently.
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

LocalWhisperInstance::LocalWhisperInstance() = default;
LocalWhisperInstance::~LocalWhisperInstance() = default;

// Only checks that each name is a regular file; parsing and shape problems are left to
// loadProblem.
bool LocalWhisperInstance::hasModelFiles(const QString& folder)
{
    for (const char* name : kRequiredFiles)
        if (!QFileInfo(QDir(folder).filePath(QLatin1String(name))).isFile())
            return false;
    return true;
}

// What a load reads before the weights: the dimensions, the tokenizer and its special tokens.
struct LocalWhisperInstance::Parts {
    WhisperDimensions dims;
    std::unique_ptr<BpeTokenizer> tokenizer;
    WhisperSpecialTokens tokens;

    static Parts read(const QString& folder)
    {
        const QDir dir(folder);
        for (const char* name : kRequiredFiles)
            if (!QFileInfo(dir.filePath(QLatin1String(name))).isFile())
                throw WhisperError(QStringLiteral("The model folder %1 has no %2.")
                                       .arg(QDir::toNativeSeparators(folder), QLatin1String(name))
                                       .toStdString());
        Parts parts;
        const QString configPath = dir.filePath(QStringLiteral("config.json"));
        // The limits are 1 MiB (1 << 20) for the configuration, 64 MiB for the tokenizer and 4 MiB
        // for the generation configuration.
        parts.dims = WhisperDimensions::fromConfigJson(readFile(configPath, 1 << 20), configPath);

        const QString tokenizerPath = dir.filePath(QStringLiteral("tokenizer.json"));
        parts.tokenizer = BpeTokenizer::fromJson(readFile(tokenizerPath, 64 << 20), tokenizerPath);

        // Published checkpoints say whether they are multilingual in generation_config.json;
        // without it, the vocabulary size tells (51865 and up for the multilingual models).
        bool multilingual = parts.dims.vocabularySize >= 51865;
        const QString generationPath = dir.filePath(QStringLiteral("generation_config.json"));
        if (QFileInfo(generationPath).isFile()) {
            const QJsonObject o = QJsonDocument::fromJson(readFile(generationPath, 4 << 20)).object();
            // Only a boolean is_multilingual overrides the vocabulary guess; a missing key,
            // another type or unparsable JSON (an empty object) keeps it. For example, a
            // vocabulary of 51864 stays English-only unless the file says true.
            if (o.value(QLatin1String("is_multilingual")).isBool())
                multilingual = o.value(QLatin1String("is_multilingual")).toBool();
        }
        parts.tokens = WhisperSpecialTokens::fromTokenizer(*parts.tokenizer, parts.dims.vocabularySize, multilingual);
        return parts;
    }
};

std::optional<QString> LocalWhisperInstance::loadProblem(const QString& folder)
{
    try {
        const Parts parts = Parts::read(folder);
        // Constructing the file parses its header, so a malformed header surfaces here as an
        // exception and becomes the returned message.
        const SafeTensorsFile weights(QDir(folder).filePath(QStringLiteral("model.safetensors")));
        WhisperModel::checkWeights(parts.dims, weights);
        return std::nullopt;
    } catch (const std::exception& e) {
        // WhisperError, or std::bad_alloc for a file that could not be mapped nor read.
        return QString::fromUtf8(e.what());
    }
}

std::shared_ptr<LocalWhisperInstance> LocalWhisperInstance::load(const QString& folder, int threads)
{
    singleThreadedBlas();
    Parts parts = Parts::read(folder);
    // Plain new because the constructor is private, which make_shared cannot reach.
    std::shared_ptr<LocalWhisperInstance> instance(new LocalWhisperInstance);
    instance->m_tokenizer = std::move(parts.tokenizer);
    instance->m_tokens = parts.tokens;

    // Passing 0 uses the core count; std::max keeps at least one thread if the count Qt reports is
    // below 1.
    const int count = threads > 0 ? threads : std::max(1, QThread::idealThreadCount());
    instance->m_pool = std::make_shared<ThreadPool>(count);
    // The weights file is opened again here, not taken from Parts, and shared ownership of it
    // passes to the model.
    instance->m_model = std::make_unique<WhisperModel>(
        parts.dims, std::make_shared<const SafeTensorsFile>(QDir(folder).filePath(QStringLiteral("model.safetensors"))),
        instance->m_pool);
    // The front end takes the configuration's mel count, so the spectrogram has the rows the
    // encoder expects.
    instance->m_frontEnd = std::make_unique<LogMelSpectrogram>(parts.dims.nMels);
    return instance;
}

void LocalWhisperInstance::warmUp()
{
    m_model->warmUp();
}

const WhisperTokenizer* LocalWhisperInstance::tokenizer() const
{
    return m_tokenizer.get();
}

int LocalWhisperInstance::maxTokenContext() const
{
    // Half the model's text context, e.g. 448 gives 224.
    return m_model->textContext() / 2;
}

std::vector<WhisperResult> LocalWhisperInstance::transcribe(const std::vector<float>& samples,
                                                            const WhisperDecodingOptions& options,
                                                            const CancelToken& cancel)
{
    WhisperTranscriber transcriber(*m_model, *m_tokenizer, m_tokens, *m_frontEnd);
    // The single transcription result is wrapped in a one-element vector.
    return {transcriber.transcribe(samples, options, cancel)};
}
