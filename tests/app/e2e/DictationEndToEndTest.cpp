// One real dictation after another, on the private test desktop (tools/with-test-services.sh):
// PulseAudio with a pipe microphone, the accessibility bus, the X server's clipboard and XTest,
// and Kiv's Whisper engine on the committed synthetic checkpoint, whose words mean nothing: the
// test checks that they arrive, not what they say.
#include "app/VoiceSessionCoordinator.h"

#include "EndToEndSupport.h"
#include "ReadableWhisperRuntime.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "platform/AudioDevices.h"
#include "platform/AudioInput.h"
#include "platform/FocusedElement.h"
#include "platform/KeyEvents.h"
#include "platform/linux/AtspiFocusedElement.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/PulseAudioInput.h"
#include "platform/linux/QtPasteboard.h"
#include "platform/linux/X11KeyEvents.h"
#include "speech/LocalWhisperRuntime.h"
#include "speech/WhisperRuntime.h"
#include "system/AudioCaptureService.h"
#include "system/TranscriptionLog.h"
#include "ui/onboarding/OnboardingViewParts.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPromise>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <optional>

namespace {

using EndToEnd::Microphone;
using EndToEnd::waitUntil;

class DictationEndToEnd : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<FocusedElement>> sharedFocusedElement;
    std::optional<TestSupport::ScopedShared<KeyEvents>> sharedKeyEvents;
    std::optional<TestSupport::ScopedShared<AudioDevices>> sharedAudioDevices;
    std::optional<TestSupport::ScopedShared<Pasteboard>> sharedPasteboard;
    std::optional<TestSupport::ScopedShared<WhisperRuntime>> sharedWhisperRuntime;
    std::optional<TestSupport::ScopedHook<std::function<std::unique_ptr<AudioInput>()>>> audioInput;

    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO"))
            GTEST_SKIP() << "needs the private test desktop";
        ASSERT_TRUE(microphone.readerProblem().isEmpty()) << microphone.readerProblem().toStdString();
        TestSupport::resetDefaults();
        UserDefaults::standard().setBool(QStringLiteral("cleanupTranscriptions"), false);

        // The synthetic checkpoint stands in for the bundled model.
        const QString source = QStringLiteral(KIV_TESTS_DIR "/whisper/fixtures/tiny-en-f16");
        const QString tiny = resources.path() + QStringLiteral("/Models/openai_whisper-tiny.en");
        QDir().mkpath(tiny);
        for (const char* name : {"config.json", "model.safetensors", "tokenizer.json", "generation_config.json"})
            QFile::copy(source + QLatin1Char('/') + QLatin1String(name), tiny + QLatin1Char('/') + QLatin1String(name));
        const QDir real(QStringLiteral(KIV_SOURCE_RESOURCES_FOR_TESTS));
        for (const QFileInfo& entry : real.entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries))
            if (entry.fileName() != QLatin1String("Models"))
                QFile::link(entry.absoluteFilePath(), resources.path() + QLatin1Char('/') + entry.fileName());
        qputenv("KIV_RESOURCES_DIR", resources.path().toUtf8());
        qputenv("KIV_MODEL_HOST", "http://127.0.0.1:1/models");

        focus = std::make_shared<AtspiFocusedElement>();
        ASSERT_TRUE(focus->isTrusted()) << "the accessibility bus is not enabled";
        sharedFocusedElement.emplace(focus);
        auto keys = std::make_shared<X11KeyEvents>();
        ASSERT_TRUE(keys->isAvailable());
        sharedKeyEvents.emplace(keys);
        sharedAudioDevices.emplace(std::make_shared<PulseAudioDevices>());
        audioInput.emplace(&AudioInput::setFactory, [] { return std::make_unique<PulseAudioInput>(); });
        // Kiv's own limits but for time: the other application may answer late on a busy
        // machine, and how long a copy may take has tests of its own.
        X11SelectionReader::Limits patient;
        patient.stall = std::chrono::seconds(20);
        patient.total = std::chrono::seconds(60);
        pasteboard = std::make_shared<QtPasteboard>(patient);
        sharedPasteboard.emplace(pasteboard);
        runtime = std::make_shared<ReadableAnswers>();
        sharedWhisperRuntime.emplace(runtime);

        helper = EndToEnd::startX11DictationTarget(QStringLiteral(KIV_DICTATION_TARGET));
        ASSERT_TRUE(helper) << "the dictation target did not start";

        log = std::make_unique<TranscriptionLog>(logDir.filePath(QStringLiteral("transcription-log.json")));
        VoiceSessionCoordinator::Environment environment;
        environment.log = log.get();
        environment.recognize = [this](VoiceSessionCoordinator::RecognitionRequest request, CancelToken cancel) {
            return recognize(std::move(request), cancel);
        };
        coordinator = std::make_unique<VoiceSessionCoordinator>(environment);
        auto load = coordinator->speechToTextService().startLoad(QStringLiteral("tiny.en"));
        ASSERT_TRUE(waitUntil([&] { return coordinator->speechToTextService().state() == SpeechToTextService::State::ready; },
            60000))
            << coordinator->speechToTextService().state().description().toStdString();
    }

    void TearDown() override
    {
        coordinator.reset();
        helper.reset();
        qunsetenv("KIV_RESOURCES_DIR");
        qunsetenv("KIV_MODEL_HOST");
    }

    // The real engine, or one that never answers and ignores being cancelled.
    QCoro::Task<std::optional<QString>> recognize(VoiceSessionCoordinator::RecognitionRequest r, CancelToken cancel)
    {
        if (engineHangs) {
            auto promise = std::make_shared<QPromise<void>>();
            promise->start();
            hung.append(promise);
            co_await promise->future();
            co_return std::nullopt;
        }
        co_return co_await coordinator->speechToTextService().transcribe(std::move(r.samples), r.sampleRate,
            r.cleanupMode, r.tone, r.medium, r.allowsStructure, r.isQuery, r.domainHint, r.isLauncher, r.isSecure,
            cancel);
    }

    // Serves our event loop while waiting: the helper may be reading our clipboard.
    QByteArray ask(const QByteArray& line) { return helper->ask(line); }
    QString fieldText(const QByteArray& field)
    {
        const QByteArray hex = ask("read " + field);
        return hex == "-" ? QString() : QString::fromUtf8(QByteArray::fromHex(hex));
    }
    void focusField(const QByteArray& field, bool secure)
    {
        ASSERT_EQ(ask("focus " + field), "ok");
        ASSERT_TRUE(waitUntil([&] {
            const FocusQuery query = focus->focusedElement();
            return query.element && query.element->isSecure() == secure;
        })) << field.constData();
    }

    // Holds the key for about a second and a half of sound, then lets go.
    void dictate()
    {
        coordinator->reset();
        coordinator->startListening();
        ASSERT_EQ(coordinator->state().kind, VoiceSession::State::listening)
            << coordinator->state().text.toStdString();
        ASSERT_TRUE(microphone.say()) << microphone.problem().toStdString();
        QCoro::waitFor(coordinator->stopListening());
        // The helper's paste waits for our clipboard: only our event loop may run until it is done.
        waitUntil([&] { return !coordinator->hasPendingRestore(); }, 20000);
    }

    QTemporaryDir resources;
    QTemporaryDir logDir;
    std::shared_ptr<AtspiFocusedElement> focus;
    std::shared_ptr<QtPasteboard> pasteboard;
    std::shared_ptr<ReadableAnswers> runtime;
    std::unique_ptr<TranscriptionLog> log;
    std::unique_ptr<VoiceSessionCoordinator> coordinator;
    std::unique_ptr<EndToEnd::Program> helper;
    Microphone microphone;
    bool engineHangs = false;
    QList<std::shared_ptr<QPromise<void>>> hung;
};

TEST_F(DictationEndToEnd, TextFieldThenPasswordThenAHungEngine)
{
    // The user's clipboard: a text and an image, owned by the other application.
    ASSERT_EQ(ask("clip"), "ok");
    const QByteArray clipboardBefore = ask("clipread");
    ASSERT_EQ(clipboardBefore, QByteArray("636f70696564206561726c696572 89504e470d0a1a0a0001020300ff"));

    // 1. Into the text field: pasted at the caret, logged, watched; the clipboard comes back.
    focusField("line", false);
    TestSupport::LogCapture lines;
    ASSERT_NO_FATAL_FAILURE(dictate());
    ASSERT_EQ(coordinator->lastOutcome(), VoiceSessionCoordinator::CompletionOutcome::inserted)
        << coordinator->notice().value_or(VoiceSession::Notice{}).text.toStdString() << "\n"
        << lines.lines().join(QLatin1Char('\n')).toStdString();
    // The correction watch ends by itself some seconds after the paste: asked at once.
    EXPECT_TRUE(coordinator->hasCorrectionWatch());
    const QString recognised = coordinator->transcription();
    ASSERT_FALSE(recognised.trimmed().isEmpty());
    ASSERT_TRUE(runtime->instance);
    EXPECT_EQ(runtime->instance->recognitions, 1);
    ASSERT_FALSE(fieldText("line").isEmpty()) << lines.lines().join(QLatin1Char('\n')).toStdString();
    const QString typed = fieldText("line");
    EXPECT_EQ(typed.trimmed().toLower(), recognised.trimmed().toLower())
        << lines.lines().filter(QStringLiteral("DBG")).join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(waitUntil([&] { return !coordinator->hasPendingRestore(); }, 20000));
    EXPECT_TRUE(waitUntil([&] { return ask("clipread") == clipboardBefore; }, 20000)) << ask("clipread").constData();
    ASSERT_EQ(log->entries().size(), 1);
    EXPECT_EQ(log->entries().first().output, recognised);
    for (const QString& line : lines.lines())
        if (line.contains(QStringLiteral("[KIV-PERF] release to paste")))
            std::printf("%s\n", qPrintable(line));

    // 2. Into the password field: the text lands, nothing is logged or watched.
    focusField("password", true);
    ASSERT_NO_FATAL_FAILURE(dictate());
    ASSERT_EQ(coordinator->lastOutcome(), VoiceSessionCoordinator::CompletionOutcome::inserted);
    ASSERT_FALSE(fieldText("password").isEmpty());
    EXPECT_EQ(log->entries().size(), 1);
    EXPECT_FALSE(coordinator->hasCorrectionWatch());
    EXPECT_TRUE(coordinator->transcription().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !coordinator->hasPendingRestore(); }, 20000));
    EXPECT_TRUE(waitUntil([&] { return ask("clipread") == clipboardBefore; }, 20000));

    // 3. An engine that never finishes: the time-out notice, then the next dictation works.
    focusField("line", false);
    engineHangs = true;
    ASSERT_NO_FATAL_FAILURE(dictate());
    EXPECT_EQ(coordinator->lastOutcome(), VoiceSessionCoordinator::CompletionOutcome::transient);
    EXPECT_EQ(coordinator->notice().value_or(VoiceSession::Notice{}).text, QStringLiteral("Transcription timed out"));
    EXPECT_EQ(coordinator->state().kind, VoiceSession::State::idle);
    engineHangs = false;
    ASSERT_NO_FATAL_FAILURE(dictate());
    EXPECT_EQ(coordinator->lastOutcome(), VoiceSessionCoordinator::CompletionOutcome::inserted);
    EXPECT_EQ(log->entries().size(), 2);
    for (const auto& promise : hung)
        promise->finish();
}

TEST_F(DictationEndToEnd, LandsInAFieldOfOurOwnWindow)
{
    // The onboarding's practice field, in a window of this very process: the bus cannot ask us
    // about it, so the field is read from Qt and pasted into with the same keys as any other.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new GrowingTextField(2, 6);
    field->setPlaceholderText(QStringLiteral("Hold the key and speak"));
    layout->addWidget(field);
    window.resize(420, 160);
    window.show();
    // Without a window manager the X input focus has to be asked for until it is granted.
    ASSERT_TRUE(waitUntil([&] {
        if (QApplication::activeWindow() == &window && field->hasFocus())
            return true;
        window.activateWindow();
        field->setFocus(Qt::OtherFocusReason);
        return false;
    }));

    const FocusQuery query = focus->focusedElement();
    ASSERT_EQ(query.result, FocusResult::success);
    ASSERT_TRUE(query.element);
    EXPECT_EQ(query.element->role(), std::optional(ElementRole::textArea));
    EXPECT_EQ(query.element->isValueSettable(), std::optional(true));
    EXPECT_EQ(query.element->placeholder(), std::optional(QStringLiteral("Hold the key and speak")));

    TestSupport::LogCapture lines;
    ASSERT_NO_FATAL_FAILURE(dictate());
    ASSERT_EQ(coordinator->lastOutcome(), VoiceSessionCoordinator::CompletionOutcome::inserted)
        << coordinator->notice().value_or(VoiceSession::Notice{}).text.toStdString() << "\n"
        << lines.lines().join(QLatin1Char('\n')).toStdString();
    const QString recognised = coordinator->transcription();
    ASSERT_FALSE(recognised.trimmed().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !field->toPlainText().isEmpty(); }, 20000))
        << lines.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(field->toPlainText().trimmed().toLower(), recognised.trimmed().toLower());
    ASSERT_EQ(log->entries().size(), 1);
    EXPECT_EQ(log->entries().first().output, recognised);

    // The reads after the paste see the field as it is now: its text, the caret after it.
    const FocusQuery after = focus->focusedElement();
    ASSERT_TRUE(after.element);
    EXPECT_TRUE(after.element->isSameElement(*query.element));
    EXPECT_EQ(after.element->value(), std::optional(field->toPlainText()));
    EXPECT_EQ(after.element->selectionStart(), std::optional<qint64>(field->textCursor().position()));
}

}  // namespace
