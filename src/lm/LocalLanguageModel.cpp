#include "lm/LocalLanguageModel.h"

#include "core/CheckedFolders.h"
#include "core/SystemFacts.h"
#include "download/HubClient.h"
#include "lm/QuantKernels.h"
#include "lm/QwenModel.h"
#include "lm/TokenSampler.h"
#include "lm/WorkerTeam.h"
#include "modelfiles/BpeTokenizer.h"
#include "modelfiles/WhisperError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

namespace {

// The most a snapshot's text files can hold: a real tokenizer is a few to a dozen megabytes, its
// configuration a few kilobytes. A larger file is no model's.
constexpr qint64 kMaxTokenizerBytes = 64LL << 20;
constexpr qint64 kMaxIndexBytes = 16LL << 20;
constexpr qint64 kMaxSmallFileBytes = 1LL << 20;

qint64 maxBytesOf(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    if (name == QLatin1String("tokenizer.json"))
        return kMaxTokenizerBytes;
    if (name == QLatin1String("model.safetensors.index.json"))
        return kMaxIndexBytes;
    if (name.endsWith(QLatin1String(".safetensors")))
        return -1;  // mapped, never read whole
    return kMaxSmallFileBytes;
}

// What keeps a file of the snapshot in folder from being read safely: it must be a regular file
// (a FIFO or a device would block the reader or never end), inside the folder (a link may lead
// only to another file of it), and no larger than a real one.
std::optional<QString> snapshotFileProblem(const QString& folder, const QString& name)
{
    const QString path = folder + QLatin1Char('/') + name;
    const QFileInfo info(path);
    if (info.isSymLink()) {
        const QString target = info.canonicalFilePath();
        const QString inside = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
        if (target.isEmpty() || !target.startsWith(inside))
            return QStringLiteral("%1 links outside the model's folder").arg(name);
    }
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return QStringLiteral("The model file %1 is missing or unreadable.").arg(name);
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("%1 is not a regular file").arg(name);
    const qint64 limit = maxBytesOf(path);
    if (limit >= 0 && qint64(status.st_size) > limit)
        return QStringLiteral("%1 is larger than a model's file can be").arg(name);
    return std::nullopt;
}

// A snapshot's text file, read only when snapshotFileProblem finds nothing wrong with it; at most
// its limit even when it grows meanwhile.
QByteArray readFile(const QString& path, bool required)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink() && !required)
        return {};
    if (const std::optional<QString> problem = snapshotFileProblem(info.path(), info.fileName()))
        throw LanguageModelError(*problem);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw LanguageModelError(QStringLiteral("The model file %1 is missing or unreadable.").arg(info.fileName()));
    const qint64 limit = maxBytesOf(path);
    QByteArray bytes = f.read(limit + 1);
    if (bytes.size() > limit)
        throw LanguageModelError(QStringLiteral("%1 is larger than a model's file can be").arg(info.fileName()));
    return bytes;
}

// Prompt tokens run in one pass at most.
constexpr int kPromptSlice = 512;
// Cache positions a cleanup or rewrite usually needs (prompt and answer), set up by the warm-up.
constexpr int kUsualRequest = 1024;

void addIds(const QJsonValue& v, std::vector<int>& ids)
{
    if (v.isDouble() && v.toDouble() >= 0 && v.toDouble() < (1 << 24))
        ids.push_back(v.toInt());
    else if (v.isArray())
        for (const QJsonValue& e : v.toArray())
            addIds(e, ids);
}

// The tokenizer of the snapshot, with the chat template's two markers. Throws LanguageModelError.
std::unique_ptr<BpeTokenizer> readTokenizer(const QString& folder, const ModelShape& shape, int& imStart, int& imEnd)
{
    const QString tokenizerPath = folder + QStringLiteral("/tokenizer.json");
    std::unique_ptr<BpeTokenizer> tokenizer;
    try {
        tokenizer = BpeTokenizer::fromJson(readFile(tokenizerPath, true), tokenizerPath);
    } catch (const WhisperError& e) {
        throw LanguageModelError(QString::fromUtf8(e.what()));
    }
    const auto start = tokenizer->tokenId(QStringLiteral("<|im_start|>"));
    const auto end = tokenizer->tokenId(QStringLiteral("<|im_end|>"));
    if (!start || !end || !tokenizer->isAddedToken(*start) || !tokenizer->isAddedToken(*end))
        throw LanguageModelError(QStringLiteral("The tokenizer file tokenizer.json lacks the chat tokens the model needs."));
    if (tokenizer->size() > shape.vocab)
        throw LanguageModelError(QStringLiteral("The tokenizer has more tokens than the model."));
    imStart = *start;
    imEnd = *end;
    return tokenizer;
}

}  // namespace

LocalLanguageModel::LocalLanguageModel(const QString& folder, const LanguageModelConfiguration& configuration,
                                       const QuantKernels& kernels, int threads,
                                       const LanguageModelFactory::Progress& progress, bool warmUp)
    : m_kernels(kernels), m_cache(std::make_unique<KeyValueCache>())
{
    const QString configPath = folder + QStringLiteral("/config.json");
    const ModelShape shape = ModelShape::fromConfigJson(readFile(configPath, true), configPath);
    // The gate before loading trusts the repository's published shape; the snapshot on disk may
    // ask for far more, so its own need is weighed before anything is allocated.
    const quint64 memory = SystemFactsSource::current().physicalMemory;
    if (memory > 0 && quint64(shape.memoryNeed(ModelShape::kPlannedTokens)) > memory)
        throw LanguageModelError(QStringLiteral("The language model needs more memory than this computer has."));

    m_tokenizer = readTokenizer(folder, shape, m_imStart, m_imEnd);

    // End of an answer: the model's own ids, the tokenizer's end token, and the caller's extras.
    std::vector<int> eos = shape.endOfSequenceIds;
    const QJsonObject generation =
        QJsonDocument::fromJson(readFile(folder + QStringLiteral("/generation_config.json"), false)).object();
    addIds(generation.value(QLatin1String("eos_token_id")), eos);
    const QJsonObject tokenizerConfig =
        QJsonDocument::fromJson(readFile(folder + QStringLiteral("/tokenizer_config.json"), false)).object();
    const QJsonValue eosToken = tokenizerConfig.value(QLatin1String("eos_token"));
    QStringList endTokens = configuration.extraEndOfSequenceTokens;
    endTokens << (eosToken.isObject() ? eosToken.toObject().value(QLatin1String("content")).toString()
                                      : eosToken.toString());
    for (const QString& t : endTokens)
        if (const auto id = m_tokenizer->tokenId(t); id && !t.isEmpty())
            eos.push_back(*id);
    eos.push_back(m_imEnd);
    std::sort(eos.begin(), eos.end());
    eos.erase(std::unique(eos.begin(), eos.end()), eos.end());
    eos.erase(std::remove_if(eos.begin(), eos.end(), [&](int id) { return id >= shape.vocab; }), eos.end());
    m_endOfSequence = eos;

    m_model = std::make_unique<QwenModel>(folder, shape, progress, kernels.bytes != nullptr);
    m_team = std::make_unique<WorkerTeam>(std::max(1, threads));
    if (warmUp)
        m_model->warmUp(m_kernels, *m_team, *m_cache, kPromptSlice, kUsualRequest);
}

LocalLanguageModel::~LocalLanguageModel() = default;

const ModelShape& LocalLanguageModel::shape() const { return m_model->shape(); }

std::vector<int> LocalLanguageModel::renderChat(const QList<ChatMessage>& messages) const
{
    try {
        return renderTurns(messages);
    } catch (const WhisperError& e) {
        throw LanguageModelError(QString::fromUtf8(e.what()));
    }
}

std::vector<int> LocalLanguageModel::renderTurns(const QList<ChatMessage>& messages) const
{
    std::vector<int> ids;
    auto turn = [&](const QString& role, const QString& content) {
        ids.push_back(m_imStart);
        const std::vector<int> text = m_tokenizer->encode(role + QLatin1Char('\n') + content);
        ids.insert(ids.end(), text.begin(), text.end());
        ids.push_back(m_imEnd);
        const std::vector<int> newline = m_tokenizer->encode(QStringLiteral("\n"));
        ids.insert(ids.end(), newline.begin(), newline.end());
    };
    // The older model's template supplies a system turn when the caller gives none.
    if (shape().architecture == ModelShape::Architecture::qwen2
        && (messages.isEmpty() || messages.first().role != ChatMessage::Role::system))
        turn(QStringLiteral("system"), QStringLiteral("You are Qwen, created by Alibaba Cloud. You are a helpful assistant."));
    for (const ChatMessage& m : messages) {
        const QString role = m.role == ChatMessage::Role::system  ? QStringLiteral("system")
                             : m.role == ChatMessage::Role::user ? QStringLiteral("user")
                                                                 : QStringLiteral("assistant");
        turn(role, m.content);
    }
    ids.push_back(m_imStart);
    const std::vector<int> prompt = m_tokenizer->encode(QStringLiteral("assistant\n"));
    ids.insert(ids.end(), prompt.begin(), prompt.end());
    return ids;
}

void LocalLanguageModel::runPrompt(const std::vector<int>& prompt, bool reusePrefix, std::vector<float>& logits)
{
    const ModelShape& s = shape();
    if (prompt.empty())
        throw LanguageModelError(QStringLiteral("The prompt is empty."));
    if (int(prompt.size()) >= s.contextLength)
        throw LanguageModelError(QStringLiteral("The prompt is longer than the language model can read."));
    for (int id : prompt)
        if (id < 0 || id >= s.vocab)
            throw LanguageModelError(QStringLiteral("A token is outside the model's vocabulary."));
    // The cached positions hold exactly what a fresh run computes for the same tokens: the
    // prompt path gives each token the same numbers however the prompt was split. At least the
    // last token always runs, for its logits.
    int reuse = 0;
    if (reusePrefix) {
        const size_t limit = std::min(m_cachedPrompt.size(), prompt.size() - 1);
        while (size_t(reuse) < limit && m_cachedPrompt[size_t(reuse)] == prompt[size_t(reuse)])
            ++reuse;
        reuse = std::min(reuse, m_cache->length);
    }
    m_cachedPrompt.clear();
    m_cache->length = reuse;
    m_reused = reuse;
    logits.resize(size_t(s.vocab));
    // Long prompts run in slices to bound the working memory; the numbers are the same.
    for (int at = reuse; at < int(prompt.size()); at += kPromptSlice) {
        const int count = std::min(kPromptSlice, int(prompt.size()) - at);
        m_model->forward(m_kernels, *m_team, prompt.data() + at, count, *m_cache, logits.data(), true);
    }
    m_cachedPrompt = prompt;
}

void LocalLanguageModel::prefill(const std::vector<int>& prompt)
{
    std::vector<float> logits;
    runPrompt(prompt, true, logits);
}

std::vector<float> LocalLanguageModel::promptLogits(const std::vector<int>& prompt, bool reusePrefix)
{
    std::vector<float> logits;
    runPrompt(prompt, reusePrefix, logits);
    return logits;
}

std::vector<int> LocalLanguageModel::draftFromPrompt(const std::vector<int>& prompt, const std::vector<int>& answer,
                                                     int limit)
{
    if (answer.empty() || limit <= 0)
        return {};
    const size_t n = answer.size();
    size_t best = 0, bestLength = 0, bestDraft = 0;
    // Only positions with a continuation count. Among equal runs, a longer draft wins (an answer
    // that repeats one token matches best at the very end of a prompt that repeats it too), then
    // the latest run (the dictation comes last).
    for (size_t p = 0; p + 1 < prompt.size(); ++p) {
        size_t length = 0;
        while (length < n && length <= p && prompt[p - length] == answer[n - 1 - length])
            ++length;
        const size_t draft = std::min(prompt.size() - p - 1, size_t(limit));
        if (length > 0 && (length > bestLength || (length == bestLength && draft >= bestDraft))) {
            best = p;
            bestLength = length;
            bestDraft = draft;
        }
    }
    if (bestLength == 0)
        return {};
    const size_t from = best + 1, to = std::min(prompt.size(), from + size_t(limit));
    return std::vector<int>(prompt.begin() + ptrdiff_t(from), prompt.begin() + ptrdiff_t(to));
}

GenerateResult LocalLanguageModel::generate(const std::vector<int>& prompt, const GenerateParameters& parameters,
                                            const TokenCallback& onToken)
{
    GenerateResult result;
    result.promptTokenCount = int(prompt.size());
    std::vector<float> logits;
    runPrompt(prompt, true, logits);

    std::mt19937_64 rng(parameters.seed ? *parameters.seed : std::random_device{}());
    TokenSampler sampler;
    std::vector<int> generated;
    std::vector<int> recent(prompt.end() - std::min<ptrdiff_t>(ptrdiff_t(prompt.size()),
                                                               std::max(0, parameters.repetitionContextSize)),
                            prompt.end());
    const int room = shape().contextLength - int(prompt.size());
    const int limit = std::min(parameters.maxTokens, room);
    // Room for a usual answer up front: growing the cache copies every layer's keys and values,
    // a pause of tens of milliseconds in the middle of the answer.
    constexpr int kAnswerRoom = 512;
    m_cache->reserve(shape(), int(prompt.size()) + std::min(limit, kAnswerRoom) + m_draftLimit);
    m_drafting = {};
    result.stopReason = GenerateResult::StopReason::maxTokens;

    // Takes a picked token into the answer; false when the answer ends with it.
    auto take = [&](int token) {
        if (std::binary_search(m_endOfSequence.begin(), m_endOfSequence.end(), token)) {
            result.stopReason = GenerateResult::StopReason::endOfSequence;
            return false;
        }
        generated.push_back(token);
        if (parameters.repetitionContextSize > 0) {
            recent.push_back(token);
            if (int(recent.size()) > parameters.repetitionContextSize)
                recent.erase(recent.begin());
        }
        if (onToken && onToken(token) == TokenDisposition::stop) {
            result.stopReason = GenerateResult::StopReason::stopped;
            return false;
        }
        return int(generated.size()) < limit;
    };

    // Each pass runs the last picked token and a draft of the tokens after it. The sampler then
    // picks from each position's logits in turn, exactly as one token at a time would (the same
    // numbers, the same draws): while it picks the drafted token, that token is taken and the
    // next position's logits are already there; the first pick that differs is taken instead
    // and the draft's positions after it are dropped from the cache.
    const int vocab = shape().vocab;
    std::vector<float> rows;
    std::vector<int> batch;
    // A draft that was wrong is shortened, one that was right lengthened again.
    int draftLength = m_draftLimit;
    int next = limit > 0 ? sampler.sample(logits, parameters, recent, rng) : -1;
    while (limit > 0 && take(next)) {
        batch.assign(1, next);
        const int remaining = limit - int(generated.size());
        if (draftLength > 0 && remaining > 1) {
            const std::vector<int> draft = draftFromPrompt(prompt, generated, std::min(draftLength, remaining - 1));
            batch.insert(batch.end(), draft.begin(), draft.end());
        }
        const int drafted = int(batch.size()) - 1;
        rows.resize(size_t(batch.size()) * size_t(vocab));
        m_model->forward(m_kernels, *m_team, batch.data(), int(batch.size()), *m_cache, rows.data(), false,
                         int(batch.size()));
        ++m_drafting.passes;
        m_drafting.drafted += drafted;
        bool going = true;
        int agreed = 0;
        for (int i = 0; i <= drafted; ++i) {
            logits.assign(rows.begin() + ptrdiff_t(i) * vocab, rows.begin() + ptrdiff_t(i + 1) * vocab);
            next = sampler.sample(logits, parameters, recent, rng);
            if (i == drafted || next != batch[size_t(i) + 1])
                break;
            ++agreed;
            if (!take(next)) {
                going = false;
                break;
            }
        }
        m_drafting.accepted += agreed;
        // The cache keeps the positions of the taken tokens but the last one, which the next
        // pass runs.
        m_cache->length = int(prompt.size() + generated.size()) - (going ? 0 : 1);
        if (!going)
            break;
        if (drafted > 0)
            draftLength = agreed == drafted ? std::min(m_draftLimit, 2 * draftLength) : std::max(1, agreed + 1);
    }
    result.generatedTokenCount = int(generated.size());
    result.output = m_tokenizer->decode(generated);
    return result;
}

namespace {

class LocalContext : public LanguageModelContext {
public:
    explicit LocalContext(LocalLanguageModel& model) : m_model(model) {}
    LanguageModelInput prepare(const QList<ChatMessage>& messages) override { return {m_model.renderChat(messages)}; }
    GenerateResult generate(const LanguageModelInput& input, const GenerateParameters& parameters,
                            const TokenCallback& onToken) override
    {
        return m_model.generate(input.tokens, parameters, onToken);
    }
    void prefill(const LanguageModelInput& input) override { m_model.prefill(input.tokens); }

private:
    LocalLanguageModel& m_model;
};

class LocalContainer : public LanguageModelContainer {
public:
    LocalContainer(LanguageModelConfiguration configuration, std::unique_ptr<LocalLanguageModel> model)
        : m_configuration(std::move(configuration)), m_model(std::move(model))
    {
    }
    LanguageModelConfiguration configuration() const override { return m_configuration; }
    void perform(const std::function<void(LanguageModelContext&)>& work) override
    {
        std::lock_guard lock(m_mutex);
        LocalContext context(*m_model);
        work(context);
    }
    LocalLanguageModel& model() { return *m_model; }

private:
    LanguageModelConfiguration m_configuration;
    std::unique_ptr<LocalLanguageModel> m_model;
    std::mutex m_mutex;
};

}  // namespace

LocalLanguageModelFactory::LocalLanguageModelFactory(int threads, const QuantKernels* kernels, bool warmUp)
    : m_threads(threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency())))
    , m_kernels(kernels ? kernels : QuantKernelSet::processor())
    , m_warmUp(warmUp)
{
}

bool LocalLanguageModelFactory::hasProcessorPath() const { return m_kernels != nullptr; }

qint64 LocalLanguageModelFactory::memoryNeed(const LanguageModelConfiguration& configuration) const
{
    const ModelShape* shape = ModelShape::known(configuration.repository);
    return shape ? shape->memoryNeed(ModelShape::kPlannedTokens) : -1;
}

bool LocalLanguageModelFactory::isWantedFile(const QString& path)
{
    static const QStringList names = {QStringLiteral("config.json"), QStringLiteral("tokenizer.json"),
                                      QStringLiteral("tokenizer_config.json"), QStringLiteral("generation_config.json"),
                                      QStringLiteral("model.safetensors.index.json")};
    return names.contains(path) || (path.endsWith(QLatin1String(".safetensors")) && !path.contains(QLatin1Char('/')));
}

bool LocalLanguageModelFactory::isCompleteSnapshot(const QString& folder)
{
    const QDir dir(folder);
    if (!dir.exists(QStringLiteral("config.json")) || !dir.exists(QStringLiteral("tokenizer.json")))
        return false;
    if (dir.exists(QStringLiteral("model.safetensors")))
        return true;
    const QString indexName = QStringLiteral("model.safetensors.index.json");
    if (snapshotFileProblem(folder, indexName))
        return false;
    QFile index(dir.filePath(indexName));
    if (!index.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject map =
        QJsonDocument::fromJson(index.read(kMaxIndexBytes)).object().value(QLatin1String("weight_map")).toObject();
    if (map.isEmpty())
        return false;
    for (auto it = map.begin(); it != map.end(); ++it)
        if (!HubClient::isSafeFilePath(it.value().toString()) || !dir.exists(it.value().toString()))
            return false;
    return true;
}

std::optional<QString> LocalLanguageModelFactory::loadProblem(const QString& folder)
{
    // Every file the check opens, before any is opened.
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name))
        if (isWantedFile(file.fileName()))
            if (const std::optional<QString> problem = snapshotFileProblem(folder, file.fileName()))
                return problem;
    if (!isCompleteSnapshot(folder))
        return QStringLiteral("the snapshot lacks files the model needs");
    try {
        const QString configPath = folder + QStringLiteral("/config.json");
        const ModelShape shape = ModelShape::fromConfigJson(readFile(configPath, true), configPath);
        int imStart = -1, imEnd = -1;
        readTokenizer(folder, shape, imStart, imEnd);
        QwenModel::checkWeights(folder, shape);
        return std::nullopt;
    } catch (const std::exception& e) {
        // LanguageModelError, or std::bad_alloc for a file that could not be mapped nor read.
        return QString::fromUtf8(e.what());
    }
}

std::optional<QString> LocalLanguageModelFactory::folderProblem(const QString& folder) const
{
    return CheckedFolders::problem(QStringLiteral("LanguageModel"), folder, &LocalLanguageModelFactory::loadProblem);
}

std::optional<std::optional<QString>> LocalLanguageModelFactory::knownFolderProblem(const QString& folder) const
{
    return CheckedFolders::known(folder);
}

std::shared_ptr<LanguageModelContainer> LocalLanguageModelFactory::load(const LanguageModelConfiguration& configuration,
                                                                        const HubClient& hub,
                                                                        const CancelToken& cancel,
                                                                        const Progress& progress)
{
    if (!hasProcessorPath())
        throw LanguageModelError(QStringLiteral("The language models cannot run on this computer's processor."));
    if (!canRun(configuration))
        throw LanguageModelError(QStringLiteral("The language model needs more memory than this computer has."));
    const QString folder = hub.snapshotFolder(configuration.repository);
    if (folder.isEmpty() || !HubClient::isValidRevision(configuration.revision))
        throw LanguageModelError(QStringLiteral("The language model's name is invalid."));
    // A snapshot whose files do not load is fetched again: the hub client replaces the files
    // that no longer match what it checked.
    if (!isCompleteSnapshot(folder) || folderProblem(folder)) {
        QList<HubClient::RemoteFile> wanted;
        for (const HubClient::RemoteFile& f : hub.listFilesBlocking(configuration.repository, configuration.revision, cancel))
            if (isWantedFile(f.path))
                wanted.append(f);
        hub.downloadBlocking(configuration.repository, wanted, configuration.revision, cancel, [&](double f) {
            if (progress)
                progress(0.9 * f);
        });
        if (!isCompleteSnapshot(folder))
            throw LanguageModelError(QStringLiteral("The language model's repository lacks files the model needs."));
    }
    return loadFolder(folder, configuration, [&](double f) {
        if (progress)
            progress(0.9 + 0.1 * f);
    });
}

std::shared_ptr<LanguageModelContainer>
LocalLanguageModelFactory::loadFolder(const QString& folder, const LanguageModelConfiguration& configuration,
                                      const Progress& progress)
{
    if (!hasProcessorPath())
        throw LanguageModelError(QStringLiteral("The language models cannot run on this computer's processor."));
    if (!canRun(configuration))
        throw LanguageModelError(QStringLiteral("The language model needs more memory than this computer has."));
    if (progress)
        progress(0.0);
    auto model = std::make_unique<LocalLanguageModel>(folder, configuration, *m_kernels, m_threads, progress, m_warmUp);
    return std::make_shared<LocalContainer>(configuration, std::move(model));
}

LocalLanguageModel* LocalLanguageModelFactory::modelOf(LanguageModelContainer& container)
{
    auto* local = dynamic_cast<LocalContainer*>(&container);
    return local ? &local->model() : nullptr;
}
