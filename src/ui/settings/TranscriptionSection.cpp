/*
 * Builds the Transcription page of the settings window and keeps it in step with the stores behind
 * it. The constructor assembles a scrolling form of groups for the microphone, dictation language,
 * transcription models, feedback sounds and on-device cleanup; each control reads its value from
 * UserDefaults and writes back on user action. UserDefaults::changed, ModelStore and
 * TranscriptCleaner signals then lead to refresh functions that redraw from current state rather
 * than from what was clicked. The text and choice rules sit in the ModelRows, CleanupRows and
 * LanguageRows namespaces, and the widgets only map their results onto visibility, text and
 * colour. Showing the page refreshes cleanup, asks for the supported languages and starts a
 * microphone poll, and hiding it stops the poll.
 */
#include "ui/settings/TranscriptionSection.h"

#include "app/KeyRouteGuidance.h"
#include "core/Lifetime.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include "platform/AudioDevices.h"
#include "platform/KeyEvents.h"
#include "platform/SpeechAnalyzer.h"
#include "speech/AppleAnalyzerEngine.h"
#include "speech/DictationLanguage.h"
#include "speech/ModelSource.h"
#include "system/SoundService.h"
#include "ui/settings/SettingsControls.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/Painting.h"
#include "ui/theme/Symbols.h"
#include "vocabulary/DictationMode.h"
#include "vocabulary/ToneOption.h"

#include <QComboBox>
#include <QDir>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace {
// UserDefaults keys this page reads and writes; settingChanged also reacts to any key starting
// with "toneopt.", which the tone switches write through option.key(tone).
const QString keyCleanup = QStringLiteral("cleanupTranscriptions");
const QString keySoundTheme = QStringLiteral("soundTheme");
const QString keyModel = QStringLiteral("transcriptionModel");
const QString keyLanguage = QStringLiteral("dictationLanguage");
const QString keyDefaultMode = QStringLiteral("defaultDictationMode");
const QString keyNumbers = QStringLiteral("numbersAsDigits");
const QString keyFillers = QStringLiteral("removeFillerWords");
const QString keyConditioning = QStringLiteral("audioConditioning");
const QString keyExtension = QStringLiteral("rephrasePromptExtension");

UserDefaults& store() { return UserDefaults::standard(); }
// Each caller passes its own fallback for a key not yet stored; the same key keeps the same
// fallback everywhere it is read here, e.g. keyModel with "tiny", keyLanguage with "en-US" and
// keySoundTheme with "bubble".
bool storedBool(const QString& key, bool fallback) { return store().boolValue(key).value_or(fallback); }
QString storedText(const QString& key, const QString& fallback) { return store().stringValue(key).value_or(fallback); }
}  // namespace

// ---- Model rows -------------------------------------------------------------------------------

namespace ModelRows {
// Display facts for each model: name, accuracy, download size, the two speed texts, and the RAM in
// GB it needs. small leaves the switch through the break and takes the last return, as does any
// value the switch does not match.
Presentation presentation(TranscriptionModel model)
{
    switch (model) {
    case TranscriptionModel::tiny:
        return {QStringLiteral("Glance"), QStringLiteral("~86% accurate"), QStringLiteral("75 MB"),
            QStringLiteral("Near-instant (~0.1x realtime)"), QStringLiteral("~2s per sentence"), 2};
    case TranscriptionModel::base:
        return {QStringLiteral("Note"), QStringLiteral("~89% accurate"), QStringLiteral("145 MB"),
            QStringLiteral("Near-instant (~0.1x realtime)"), QStringLiteral("~2s per sentence"), 2};
    case TranscriptionModel::small:
        break;
    }
    return {QStringLiteral("Scribe"), QStringLiteral("~91% accurate"), QStringLiteral("470 MB"),
        QStringLiteral("Fast (~0.2x realtime)"), QStringLiteral("~6s per sentence"), 4};
}

QString variantText(TranscriptionModel model) { return QStringLiteral("Whisper ") + model.whisperVariant(); }

// Shortens a folder under the home directory to a tilde path, e.g. "/home/user/models/x" becomes
// "~/models/x"; a folder elsewhere, or the home directory itself, comes back unchanged.
QString manualFolder(TranscriptionModel model)
{
    QString folder = ModelSource::localFolder(model.whisperVariant());
    const QString home = QDir::homePath();
    if (folder.startsWith(home + QLatin1Char('/')))
        folder = QStringLiteral("~") + folder.mid(home.size());
    return folder;
}

// Builds one sentence naming the models' parent folder and each model's variant. The folder is the
// tiny model's folder with its variant name chopped off the end, which relies on that folder
// ending in the variant, so "<variant>" reads as the last path part. The pairs are comma-joined
// except the last, which follows "and", e.g. "A is x, B is y and C is z".
QString manualInstallText()
{
    QStringList kinds;
    for (TranscriptionModel model : TranscriptionModel::allCases())
        kinds << QStringLiteral("%1 is %2").arg(presentation(model).name, model.whisperVariant());
    QString folder = manualFolder(TranscriptionModel::tiny);
    folder.chop(TranscriptionModel(TranscriptionModel::tiny).whisperVariant().size());
    return QStringLiteral("Offline, a model can be installed by hand: put its files (config.json, model.safetensors, "
                          "tokenizer.json) in %1<variant>, where %2 and %3.")
        .arg(folder, kinds.mid(0, kinds.size() - 1).join(QStringLiteral(", ")), kinds.last());
}

QString speed(TranscriptionModel model, bool appleSilicon)
{
    const Presentation p = presentation(model);
    return appleSilicon ? p.speedAppleSilicon : p.speedElsewhere;
}

// A model fits when the scanned memory is at least its stated need, e.g. 8 GB fits Scribe's 4 GB,
// while 3 GB does not.
bool fits(TranscriptionModel model, const HardwareScan& hardware)
{
    return hardware.memoryGB >= presentation(model).memoryGB;
}

// Up to 59 seconds shows plain seconds; longer spans show whole minutes and drop a zero remainder:
// 45 gives "45s", 120 gives "2 min", 135 gives "2 min 15s". Negative values also take the first
// branch.
QString etaText(qint64 seconds)
{
    if (seconds <= 59)
        return QString::number(seconds) + QLatin1Char('s');
    const qint64 m = seconds / 60;
    const qint64 r = seconds % 60;
    if (r == 0)
        return QStringLiteral("%1 min").arg(m);
    return QStringLiteral("%1 min %2s").arg(m).arg(r);
}

// NaN and infinities read as 0%; other values are clamped to 0–1 and truncated rather than
// rounded, so 0.999 shows 99% and only a complete fraction shows 100%.
QString percentText(double fraction)
{
    const double percent = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) * 100 : 0;
    return QString::number(qint64(std::trunc(percent))) + QLatin1Char('%');
}

// Downloading, failed and preparing phases speak for themselves whatever the row's state; only an
// idle row, installed or not, reaches the checks after the switch. The order there matters: a
// model that does not fit says so even when it is selected or installed. A caption returned with
// true is drawn in the warning colour.
Caption caption(TranscriptionModel model, const ModelStore::Phase& phase, bool selected, bool fits, bool appleSilicon)
{
    using K = ModelStore::Phase::Kind;
    switch (phase.kind) {
    case K::downloading:
        // With an estimate, 135 seconds gives "Downloading · about 2 min 15s left"; without one
        // the text stays generic.
        if (phase.eta)
            return {QStringLiteral("Downloading · about ") + etaText(*phase.eta) + QStringLiteral(" left")};
        return {QStringLiteral("Downloading…")};
    case K::failed:
        return {phase.message, true};
    case K::preparing:
        return {QStringLiteral("Warming up…")};
    case K::notInstalled:
    case K::installed:
        break;
    }
    const Presentation p = presentation(model);
    if (!fits)
        return {QStringLiteral("Needs ~%1 GB RAM").arg(p.memoryGB)};
    // Chosen but not here (a first start offline): nothing is in use, and dictation waits for it.
    if (selected && phase.kind == K::notInstalled)
        return {QStringLiteral("Not downloaded yet · ") + p.size + QStringLiteral(" · Kiv needs it to dictate"), true};
    // e.g. a selected, fitting base model reads "In use · 145 MB · Near-instant (~0.1x realtime)";
    // an unselected one drops the "In use · " prefix.
    return {(selected ? QStringLiteral("In use · ") : QString()) + p.size + QStringLiteral(" · ") + speed(model, appleSilicon)};
}

// Picks the one control at the right end of the row. Downloading gives percent and cancel, failed
// gives retry, and an installed model gets a trash button unless it is selected or is the tiny
// model, which are never offered for removal here.
Trailing trailing(TranscriptionModel model, const ModelStore::Phase& phase, bool selected, bool fits)
{
    using K = ModelStore::Phase::Kind;
    switch (phase.kind) {
    case K::downloading:
        return Trailing::percentAndCancel;
    case K::preparing:
        return Trailing::nothing;
    case K::failed:
        return Trailing::retry;
    case K::notInstalled:
        if (!fits)
            return Trailing::nothing;
        // The chosen model gets a button of its own: a click on its row would otherwise do nothing.
        return selected ? Trailing::download : Trailing::downloadHint;
    case K::installed:
        break;
    }
    return !selected && model != TranscriptionModel::tiny ? Trailing::trash : Trailing::nothing;
}

// A click selects the model when the machine can run it and it is either not the current choice or
// not yet installed: fits=false gives false, selected and installed gives false, every other case
// true.
bool clickSelects(bool selected, bool fits, bool installed)
{
    return fits && (!selected || !installed);
}
}  // namespace ModelRows

// ---- Sounds and cleanup -----------------------------------------------------------------------

namespace CleanupRows {
// Picker order and texts of the sound sets; the picker and soundDescription both read this list,
// matching by the theme's raw value.
QList<SoundChoice> soundChoices()
{
    return {
        {SoundTheme::bubble, QStringLiteral("Bubble"), QStringLiteral("Kiv's signature soft pops.")},
        {SoundTheme::beep, QStringLiteral("Beep"), QStringLiteral("Clean, gentle tones.")},
        {SoundTheme::warm, QStringLiteral("Warm"), QStringLiteral("Soft, deep and rounded.")},
        {SoundTheme::none, QStringLiteral("None"), QStringLiteral("No feedback sounds.")},
    };
}

// A stored value matching no choice gives an empty description.
QString soundDescription(const QString& stored)
{
    for (const SoundChoice& c : soundChoices())
        if (c.theme.rawValue() == stored)
            return c.description;
    return {};
}

// Plain first, then one rephrase mode per tone, each paired with the persist ID stored under
// defaultDictationMode.
QList<ModeChoice> defaultModeChoices()
{
    QList<ModeChoice> out;
    out.append({QStringLiteral("Plain"), DictationMode::makeClean().persistID()});
    for (RephraseTone tone : RephraseTone::allCases())
        out.append({tone.displayName(), DictationMode::makeRephrase(tone).persistID()});
    return out;
}

// Maps the cleaner's load state to text, symbol name, colour and spinner; only idle depends on
// whether cleanup is on, reading "Not loaded" or "Off". unsupportedHardware leaves the switch and
// takes the last return.
Status status(TranscriptCleaner::LoadState state, bool cleanupOn)
{
    using S = TranscriptCleaner::LoadState;
    switch (state) {
    case S::idle:
        return {cleanupOn ? QStringLiteral("Not loaded") : QStringLiteral("Off"), {}, Status::Color::secondary, false};
    case S::loading:
        return {QStringLiteral("Downloading…"), {}, Status::Color::secondary, true};
    case S::ready:
        return {QStringLiteral("Ready"), QStringLiteral("checkmark.circle.fill"), Status::Color::success, false};
    case S::failed:
        return {QStringLiteral("Download failed"), QStringLiteral("exclamationmark.triangle.fill"), Status::Color::warning, false};
    case S::blockedByMeteredNetwork:
        return {QStringLiteral("Paused — metered connection"), QStringLiteral("pause.circle.fill"), Status::Color::warning, false};
    case S::unsupportedHardware:
        break;
    }
    return {QStringLiteral("Can't run on this computer"), QStringLiteral("cpu"), Status::Color::secondary, false};
}

// Opens the tone tabs on the default mode's tone; a plain default has no tone, so
// RephraseTone::selected() chooses the tab.
RephraseTone initialToneTab()
{
    const DictationMode mode = DictationMode::defaultMode();
    return mode.isClean() ? RephraseTone::selected() : mode.tone();
}

QString rewritingNote(bool modelDownloaded)
{
    if (modelDownloaded)
        return QStringLiteral("Rewriting uses a larger model, already downloaded and loaded when Kiv starts — so "
                              "rewrites are ready when you are.");
    return QStringLiteral("Rewriting uses a larger model (about 2 GB) that downloads the first time you arm a tone, "
                          "so that first rewrite takes a while. After that it loads when Kiv starts and you never "
                          "wait for it again.");
}
}  // namespace CleanupRows

// ---- Language ---------------------------------------------------------------------------------

namespace LanguageRows {
// Tries the identifier with underscores turned into dashes first, then as given, and falls back to
// the identifier itself, so a non-empty input never yields an empty name. For example "fr_CA" is
// looked up as "fr-CA" before "fr_CA". Names are given in the default locale's language.
QString displayName(const QString& identifier)
{
    const auto named = [](const QString& id) -> QString {
        const icu::Locale locale(id.toUtf8().constData());
        // An empty or bogus identifier yields no name, letting the caller try the next form.
        if (locale.isBogus() || id.isEmpty())
            return {};
        icu::UnicodeString name;
        locale.getDisplayName(icu::Locale::getDefault(), name);
        // UnicodeString holds UTF-16, so its buffer is read directly as QChars of the same length.
        const QString text(reinterpret_cast<const QChar*>(name.getBuffer()), name.length());
        // ICU echoes an identifier it has no name for.
        return text == id ? QString() : text;
    };
    QString dashed = identifier;
    dashed.replace(QLatin1Char('_'), QLatin1Char('-'));
    if (const QString n = named(dashed); !n.isEmpty())
        return n;
    if (const QString n = named(identifier); !n.isEmpty())
        return n;
    return identifier;
}

QString pendingText(const QString& pending, const QString& stored)
{
    return QStringLiteral("Downloading the ") + displayName(pending) + QStringLiteral(" model. Dictation stays in ")
        + displayName(stored) + QStringLiteral(" until it finishes.");
}

// No punctuation is added after the error text, so its own ending runs straight into " Dictation
// is still in …".
QString failureText(const QString& language, const QString& error, const QString& stored)
{
    return QStringLiteral("Couldn't download the ") + displayName(language) + QStringLiteral(" model — ") + error
        + QStringLiteral(" Dictation is still in ") + displayName(stored) + QLatin1Char('.');
}

QString idleText()
{
    return QStringLiteral("Kiv transcribes in the language you pick — it does not guess.");
}
}  // namespace LanguageRows

// ---- Small views ------------------------------------------------------------------------------

namespace {
// One symbol glyph, centred.
class SymbolView : public QWidget {
public:
    // A square box 4 pixels wider than the glyph, rounded up, e.g. 18 gives 22 × 22. Mouse events
    // pass through to the widget beneath, so a click on a model row's radio symbol reaches the row
    // itself.
    SymbolView(const QString& symbol, double pixelSize, const QColor& color, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_symbol(symbol)
        , m_size(pixelSize)
        , m_color(color)
    {
        setFixedSize(int(std::ceil(pixelSize + 4)), int(std::ceil(pixelSize + 4)));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void set(const QString& symbol, const QColor& color)
    {
        m_symbol = symbol;
        m_color = color;
        setProperty("symbol", symbol);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Painting::drawSymbol(p, QRectF(rect()), m_symbol, m_size, m_color);
    }

private:
    QString m_symbol;
    double m_size;
    QColor m_color;
};

// A thin progress line: a fraction, an indeterminate sweep, or nothing (same height).
class ProgressLine : public QWidget {
public:
    // The 16 ms timer moves the sweep by 0.012 of its cycle per tick, about 83 ticks or 1.3
    // seconds per pass, wrapping back to 0 through fmod.
    explicit ProgressLine(const QColor& tint, const QColor& track, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_tint(tint)
        , m_track(track)
    {
        setFixedHeight(4);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        m_timer.setInterval(16);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_phase = std::fmod(m_phase + 0.012, 1.0);
            update();
        });
    }
    enum class Kind { none, determinate, indeterminate };
    // Non-finite fractions become 0 and others are clamped to 0–1. The timer runs only for an
    // indeterminate line that is visible; showEvent and hideEvent start and stop it when the
    // visibility changes later.
    void set(Kind kind, double fraction)
    {
        m_kind = kind;
        m_fraction = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
        setProperty("kind", int(kind));
        setProperty("fraction", m_fraction);
        if (kind == Kind::indeterminate && isVisible())
            m_timer.start();
        else
            m_timer.stop();
        update();
    }

protected:
    void showEvent(QShowEvent*) override
    {
        if (m_kind == Kind::indeterminate)
            m_timer.start();
    }
    void hideEvent(QHideEvent*) override { m_timer.stop(); }
    void paintEvent(QPaintEvent*) override
    {
        if (m_kind == Kind::none)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        p.fillPath(Painting::capsule(r), m_track);
        if (m_kind == Kind::determinate) {
            if (m_fraction > 0)
                p.fillPath(Painting::capsule(QRectF(r.left(), r.top(), std::max(r.height(), r.width() * m_fraction), r.height())), m_tint);
            return;
        }
        // The indeterminate segment is 30% of the width and travels from just left of the line (x
        // = −w) to just right of it as m_phase goes from 0 to 1; the clip hides whatever lies
        // outside.
        const double w = r.width() * 0.3;
        const double x = r.left() - w + (r.width() + w) * m_phase;
        p.setClipRect(r);
        p.fillPath(Painting::capsule(QRectF(x, r.top(), w, r.height())), m_tint);
    }

private:
    QColor m_tint;
    QColor m_track;
    Kind m_kind = Kind::none;
    double m_fraction = 0;
    double m_phase = 0;
    QTimer m_timer;
};

// A borderless button showing one symbol.
QToolButton* symbolButton(const QString& symbol, const QColor& color, const QString& help, const QString& name)
{
    auto* b = new QToolButton;
    b->setObjectName(name);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(BrandFont::symbol(16));
    b->setText(Symbols::glyph(symbol));
    b->setToolTip(help);
    b->setAccessibleName(help);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0px; color: %1; }")
                         .arg(color.name(QColor::HexArgb)));
    b->setFixedSize(22, 22);
    return b;
}

QLabel* caption(const QString& text, const QColor& color, QWidget* parent = nullptr)
{
    QLabel* l = SectionText::plainLabel(text, SectionFonts::caption(), color, parent);
    l->setWordWrap(true);
    return l;
}

// A section of the grouped form: a header over a rounded group of rows.
struct FormSection {
    QWidget* widget;
    QVBoxLayout* rows;
};
// Returns the outer widget to place in the form and the inner rows layout to fill; an empty header
// adds no title label, leaving the group alone in the box.
FormSection formSection(const QString& header, const SectionPalette& palette)
{
    auto* box = new QWidget;
    auto* outer = new QVBoxLayout(box);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(6);
    if (!header.isEmpty()) {
        QLabel* title = SectionText::plainLabel(header, SectionFonts::sectionHeader(), palette.secondary);
        title->setContentsMargins(4, 0, 0, 0);
        outer->addWidget(title);
    }
    auto* group = new SectionGroup(palette.groupFill);
    auto* rows = new QVBoxLayout(group);
    rows->setContentsMargins(14, 12, 14, 12);
    rows->setSpacing(10);
    outer->addWidget(group);
    return {box, rows};
}

QWidget* labelledRow(const QString& text, QWidget* control, const SectionPalette& palette)
{
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(SectionText::plainLabel(text, SectionFonts::body(), palette.primary));
    h->addStretch(1);
    h->addWidget(control);
    return row;
}

// The window's switch with its label; the switch is returned, its row is its parent.
QAbstractButton* makeToggle(const QString& text, const Theme& theme, bool dark, bool small = false)
{
    auto* row = new BrandToggleRow(text, theme, dark);
    if (small)
        row->label()->setFont(SectionFonts::callout());
    return row->toggle();
}

// Enables or disables a switch together with its label.
void setRowEnabled(QAbstractButton* toggle, bool enabled)
{
    toggle->parentWidget()->setEnabled(enabled);
}

}  // namespace

// One Whisper model: radio symbol, name, accuracy, badge, caption, trailing control, progress.
class TranscriptionSection::ModelRow : public QWidget {
public:
    // Every trailing control is created up front and refresh() only switches their visibility and
    // text, so the row keeps the same layout through every phase. The buttons call straight into
    // the shared ModelStore or the section; the row redraws only when the section's refresh
    // reaches it.
    ModelRow(TranscriptionSection& section, TranscriptionModel model)
        : m_section(section)
        , m_model(model)
    {
        const SectionPalette& palette = section.m_palette;
        setObjectName(QStringLiteral("modelRow_") + model.rawValue());
        setCursor(Qt::PointingHandCursor);
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(0, 2, 0, 2);
        v->setSpacing(6);
        auto* h = new QHBoxLayout;
        h->setSpacing(10);
        m_radio = new SymbolView(QStringLiteral("circle"), 18, palette.secondary);
        m_radio->setObjectName(QStringLiteral("radio"));
        h->addWidget(m_radio);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* titleLine = new QHBoxLayout;
        titleLine->setSpacing(6);
        const ModelRows::Presentation p = ModelRows::presentation(model);
        titleLine->addWidget(SectionText::plainLabel(p.name, SectionFonts::body(QFont::Medium), palette.primary));
        titleLine->addWidget(SectionText::plainLabel(p.accuracy, SectionFonts::caption(), palette.secondary));
        QLabel* variant = SectionText::plainLabel(ModelRows::variantText(model), SectionFonts::caption(), palette.secondary);
        variant->setObjectName(QStringLiteral("variant"));
        titleLine->addWidget(variant);
        m_badge = SectionText::plainLabel(QStringLiteral("Active"), SectionFonts::caption2(QFont::DemiBold), palette.accent);
        m_badge->setObjectName(QStringLiteral("activeBadge"));
        QColor badgeFill = palette.accent;
        badgeFill.setAlphaF(0.18f);
        m_badge->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; padding: 1px 5px; }")
                                   .arg(badgeFill.name(QColor::HexArgb)));
        titleLine->addWidget(m_badge);
        titleLine->addStretch(1);
        texts->addLayout(titleLine);
        m_caption = SectionText::plainLabel({}, SectionFonts::caption(), palette.secondary);
        m_caption->setObjectName(QStringLiteral("caption"));
        texts->addWidget(m_caption);
        h->addLayout(texts, 1);

        m_percent = SectionText::plainLabel({}, SectionFonts::caption(), palette.secondary);
        m_percent->setObjectName(QStringLiteral("percent"));
        // Room for "100%", so the row does not shift while the digits change.
        m_percent->setMinimumWidth(int(std::ceil(QFontMetricsF(m_percent->font()).horizontalAdvance(QStringLiteral("100%")))));
        m_percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        h->addWidget(m_percent);
        m_cancel = symbolButton(QStringLiteral("xmark.circle.fill"), palette.secondary, QStringLiteral("Cancel download"),
            QStringLiteral("cancelDownload"));
        h->addWidget(m_cancel);
        m_retry = new QPushButton(QStringLiteral("Retry"));
        m_retry->setObjectName(QStringLiteral("retry"));
        m_retry->setFlat(true);
        m_retry->setToolTip(QStringLiteral("Retry download"));
        m_retry->setCursor(Qt::PointingHandCursor);
        m_retry->setFont(SectionFonts::caption());
        m_retry->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; color: %1; }")
                                   .arg(palette.accent.name(QColor::HexArgb)));
        h->addWidget(m_retry);
        m_hint = new SymbolView(QStringLiteral("arrow.down.circle"), 16, palette.secondary);
        m_hint->setObjectName(QStringLiteral("downloadHint"));
        h->addWidget(m_hint);
        m_trash = symbolButton(QStringLiteral("trash"), palette.secondary,
            QStringLiteral("Remove to free ") + p.size, QStringLiteral("removeModel"));
        h->addWidget(m_trash);
        v->addLayout(h);
        m_progress = new ProgressLine(palette.accent, palette.quaternary);
        m_progress->setObjectName(QStringLiteral("progress"));
        v->addWidget(m_progress);
        // Disabled while the model fits; refresh enables it to dim the whole row otherwise.
        m_opacity = new QGraphicsOpacityEffect(this);
        m_opacity->setOpacity(1.0);
        m_opacity->setEnabled(false);
        setGraphicsEffect(m_opacity);

        connect(m_cancel, &QToolButton::clicked, this, [this] { m_section.m_services.models.cancel(m_model); });
        // Retry, and Download, which is the same button relabelled by refresh, calls select on the
        // store for this model.
        connect(m_retry, &QPushButton::clicked, this, [this] { m_section.m_services.models.select(m_model); });
        connect(m_trash, &QToolButton::clicked, this, [this] { m_section.askToRemove(m_model); });
    }

    void refresh()
    {
        const SectionPalette& palette = m_section.m_palette;
        const ModelStore::Phase phase = m_section.m_services.models.phase(m_model);
        // The selected model is read from the stored setting, so a change made anywhere shows once
        // settingChanged calls refresh for keyModel.
        const bool selected = storedText(keyModel, QStringLiteral("tiny")) == m_model.rawValue();
        const bool fits = ModelRows::fits(m_model, m_section.m_services.hardware);
        m_selected = selected;
        m_fits = fits;
        setProperty("selected", selected);
        setProperty("fits", fits);
        setProperty("phase", int(phase.kind));
        m_radio->set(selected ? QStringLiteral("largecircle.fill.circle") : QStringLiteral("circle"),
            selected ? palette.accent : palette.secondary);
        m_badge->setVisible(selected);
        const ModelRows::Caption c =
            ModelRows::caption(m_model, phase, selected, fits, m_section.m_services.hardware.appleSilicon);
        m_caption->setText(c.text);
        SectionText::setColor(m_caption, c.warning ? palette.warning : palette.secondary);
        const ModelRows::Trailing t = ModelRows::trailing(m_model, phase, selected, fits);
        m_percent->setVisible(t == ModelRows::Trailing::percentAndCancel);
        m_cancel->setVisible(t == ModelRows::Trailing::percentAndCancel);
        // The percent text is set even while hidden, so it is current the moment a download
        // starts.
        m_percent->setText(ModelRows::percentText(phase.fraction));
        m_retry->setVisible(t == ModelRows::Trailing::retry || t == ModelRows::Trailing::download);
        // One button serves two cases: "Download" for the selected model not yet on disk, "Retry"
        // after a failure.
        m_retry->setText(t == ModelRows::Trailing::download ? QStringLiteral("Download") : QStringLiteral("Retry"));
        m_retry->setToolTip(t == ModelRows::Trailing::download ? QStringLiteral("Download this model")
                                                                : QStringLiteral("Retry download"));
        m_hint->setVisible(t == ModelRows::Trailing::downloadHint);
        m_trash->setVisible(t == ModelRows::Trailing::trash);
        using K = ModelStore::Phase::Kind;
        // Downloading shows a filling line, warming up a sweep, and every other phase an empty
        // line of the same height.
        m_progress->set(phase.kind == K::downloading ? ProgressLine::Kind::determinate
                : phase.kind == K::preparing         ? ProgressLine::Kind::indeterminate
                                                     : ProgressLine::Kind::none,
            phase.fraction);
        m_opacity->setEnabled(!fits);
        m_opacity->setOpacity(fits ? 1.0 : ModelRows::dimmedOpacity);
        m_installed = phase.kind == K::installed;
        // The cursor follows clickSelects, so the pointer shows whether a click on the row will do
        // anything.
        setCursor(ModelRows::clickSelects(selected, fits, m_installed) ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Acts on a left-button release inside the row, so a press dragged off the row selects
        // nothing, as with a button.
        if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
            return;
        if (ModelRows::clickSelects(m_selected, m_fits, m_installed))
            m_section.m_services.models.select(m_model);
    }
    // Accepting the press makes this row, and not its parent, receive the matching release.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }

private:
    TranscriptionSection& m_section;
    TranscriptionModel m_model;
    bool m_selected = false;
    bool m_installed = false;
    bool m_fits = true;
    SymbolView* m_radio;
    QLabel* m_badge;
    QLabel* m_caption;
    QLabel* m_percent;
    QToolButton* m_cancel;
    QPushButton* m_retry;
    SymbolView* m_hint;
    QToolButton* m_trash;
    ProgressLine* m_progress;
    QGraphicsOpacityEffect* m_opacity;
};

// ---- The section ------------------------------------------------------------------------------

TranscriptionSection::TranscriptionSection(Services services, const Theme& theme, bool dark, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_theme(theme)
    , m_dark(dark)
    , m_palette(SectionPalette::from(theme, dark))
    , m_cleanupCanRun(m_services.cleaner.canRunModels())
    , m_toneTab(CleanupRows::initialToneTab())
{
    // Controls are built first and the refresh calls come last, after every connection, so each
    // widget starts from the stores' current state.
    setObjectName(QStringLiteral("TranscriptionSection"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("transcriptionScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The selector also reaches the scroll area's viewport and its content widget, so the style
    // covers the background behind the form.
    scroll->setStyleSheet(SectionStyle::scrollStyle(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget"), m_palette));
    outer->addWidget(scroll);
    auto* form = new QWidget;
    auto* v = new QVBoxLayout(form);
    // The 8-pixel right margin keeps the groups clear of the vertical scroll bar.
    v->setContentsMargins(0, 0, 8, 12);
    v->setSpacing(18);
    v->addWidget(microphoneGroup());
    // The language group belongs to the platform's speech analyzer and shows once it reports
    // its languages; the Whisper models serve where there is none.
    v->addWidget(languageGroup());
    m_modelSection = modelGroup();
    // The test is whether a supportedLanguages callback was given, which is fixed for the page's
    // life; nothing shows or hides the model group afterwards.
    m_modelSection->setVisible(!m_services.supportedLanguages);
    v->addWidget(m_modelSection);
    v->addWidget(soundGroup());
    v->addWidget(cleanupGroup());
    v->addStretch(1);
    scroll->setWidget(form);

    auto& models = m_services.models;
    // Any download, preparation or failure change redraws all rows, since each row's caption and
    // controls follow the store's phase for its model.
    connect(&models, &ModelStore::fractionChanged, this, &TranscriptionSection::refreshModelRows);
    connect(&models, &ModelStore::startedAtChanged, this, &TranscriptionSection::refreshModelRows);
    connect(&models, &ModelStore::preparingIDsChanged, this, &TranscriptionSection::refreshModelRows);
    connect(&models, &ModelStore::failedChanged, this, &TranscriptionSection::refreshModelRows);
    connect(&m_services.cleaner, &TranscriptCleaner::loadStateChanged, this, &TranscriptionSection::refreshCleanup);
    connect(&m_services.cleaner, &TranscriptCleaner::rephraseLoadStateChanged, this, &TranscriptionSection::refreshCleanup);
    connect(&store(), &UserDefaults::changed, this, &TranscriptionSection::settingChanged);

    // The microphone name is re-read every microphonePollMs while the page shows; showEvent starts
    // the timer, not the constructor.
    m_micTimer.setInterval(microphonePollMs);
    connect(&m_micTimer, &QTimer::timeout, this, &TranscriptionSection::pollMicrophone);

    refreshModelRows();
    refreshCleanup();
    refreshToneOptions();
}

TranscriptionSection::~TranscriptionSection() = default;

QMessageBox* TranscriptionSection::removalConfirmation() const
{
    return m_confirm;
}

QWidget* TranscriptionSection::microphoneGroup()
{
    FormSection s = formSection({}, m_palette);
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    h->addWidget(new SymbolView(QStringLiteral("mic"), 16, m_palette.primary));
    h->addWidget(SectionText::plainLabel(QStringLiteral("Microphone"), SectionFonts::body(), m_palette.primary));
    h->addStretch(1);
    m_micLabel = SectionText::plainLabel(QStringLiteral("Unknown"), SectionFonts::body(), m_palette.secondary);
    m_micLabel->setObjectName(QStringLiteral("microphoneName"));
    // Caps the name at 360 pixels, the same width pollMicrophone elides to.
    m_micLabel->setMaximumWidth(360);
    h->addWidget(m_micLabel);
    s.rows->addWidget(row);
    s.rows->addWidget(caption(
        QStringLiteral("Kiv records from your default input device. Change it in your desktop's sound settings."),
        m_palette.secondary));
    // boundToggle returns the switch; its row, the switch's parent, is what goes into the layout.
    s.rows->addWidget(boundToggle(QStringLiteral("Boost quiet input (auto gain)"), keyConditioning, true,
        QStringLiteral("audioConditioning"))->parentWidget());
    s.rows->addWidget(caption(QStringLiteral("Automatically lifts quiet or far-away speech to a consistent level so "
                                             "transcription hears you clearly. Applies on your next dictation."),
        m_palette.secondary));
    return s.widget;
}

// The spinner, picker and text are filled by refreshLanguage; the group stays hidden until
// loadLanguages reports at least one language.
QWidget* TranscriptionSection::languageGroup()
{
    FormSection s = formSection(QStringLiteral("Language"), m_palette);
    m_languageSection = s.widget;
    m_languageSection->setObjectName(QStringLiteral("languageSection"));
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("languageRow"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(SectionText::plainLabel(QStringLiteral("Dictate in"), SectionFonts::body(), m_palette.primary));
    h->addStretch(1);
    auto* spinner = new ProgressLine(m_palette.accent, m_palette.quaternary);
    spinner->setFixedWidth(36);
    spinner->setObjectName(QStringLiteral("languageSpinner"));
    m_languageSpinner = spinner;
    h->addWidget(spinner);
    m_languagePicker = new ThemedComboBox(m_theme, m_dark, SectionFonts::body());
    m_languagePicker->setObjectName(QStringLiteral("languagePicker"));
    m_languagePicker->setMinimumWidth(150);
    // activated fires only for the user's picks, not for the setCurrentIndex in refreshLanguage,
    // which also runs with signals blocked.
    connect(m_languagePicker, &QComboBox::activated, this,
        [this](int index) { selectLanguage(m_languagePicker->itemData(index).toString()); });
    h->addWidget(m_languagePicker);
    s.rows->addWidget(row);
    m_languageText = caption({}, m_palette.secondary);
    m_languageText->setObjectName(QStringLiteral("languageText"));
    s.rows->addWidget(m_languageText);
    m_languageSection->hide();
    return s.widget;
}

// The picker is refilled only when its item count differs from the supported list's size; with an
// equal count the existing items stay.
void TranscriptionSection::refreshLanguage()
{
    m_languageSection->setVisible(!m_supportedLanguages.isEmpty());
    const QString stored = storedText(keyLanguage, QStringLiteral("en-US"));
    {
        QSignalBlocker block(m_languagePicker);
        if (m_languagePicker->count() != m_supportedLanguages.size()) {
            m_languagePicker->clear();
            for (const QString& id : std::as_const(m_supportedLanguages))
                m_languagePicker->addItem(LanguageRows::displayName(id), id);
        }
        // A pending language shows as chosen while it installs, otherwise the stored one; findData
        // gives −1 for an identifier not in the list, which leaves the picker with no selection.
        m_languagePicker->setCurrentIndex(m_languagePicker->findData(m_pendingLanguage.value_or(stored)));
    }
    // The whole row is disabled during an install, matching the guard in selectLanguage that
    // ignores a second pick while one runs.
    m_languagePicker->parentWidget()->setEnabled(!m_pendingLanguage);
    static_cast<ProgressLine*>(m_languageSpinner)
        ->set(m_pendingLanguage ? ProgressLine::Kind::indeterminate : ProgressLine::Kind::none, 0);
    m_languageSpinner->setVisible(m_pendingLanguage.has_value());
    // The text shows the pending install first, then the last failure, then the standing note.
    if (m_pendingLanguage) {
        m_languageText->setText(LanguageRows::pendingText(*m_pendingLanguage, stored));
        SectionText::setColor(m_languageText, m_palette.secondary);
    } else if (m_languageError) {
        m_languageText->setText(*m_languageError);
        SectionText::setColor(m_languageText, m_palette.warning);
    } else {
        m_languageText->setText(LanguageRows::idleText());
        SectionText::setColor(m_languageText, m_palette.secondary);
    }
}

// Ignores a pick of the stored language and any pick made while an install runs. The pick shows as
// pending at once and the install runs as a coroutine; only on success is the language stored,
// which reaches refreshLanguage again through settingChanged.
void TranscriptionSection::selectLanguage(const QString& identifier)
{
    if (identifier == storedText(keyLanguage, QStringLiteral("en-US")) || m_pendingLanguage)
        return;
    m_languageError.reset();
    m_pendingLanguage = identifier;
    refreshLanguage();
    auto run = [](QPointer<TranscriptionSection> self, std::function<QCoro::Task<>(QString)> install,
                   QString language) -> QCoro::Task<> {
        std::optional<QString> error;
        // Without an install callback no error arises and nothing is stored; the pending state
        // simply clears.
        if (install) {
            try {
                co_await install(language);
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
            } catch (...) {
                error = QStringLiteral("Unknown error.");
            }
        }
        // Logged before the page check, so a failure is recorded even when the page is gone.
        if (error)
            Log::line(QStringLiteral("[KIV-ANALYZER] install failed for ") + language + QStringLiteral(": ") + *error);
        // The installation goes on in the engine when the section has gone; only the view's
        // state is dropped.
        if (!self)
            co_return;
        if (install && !error)
            store().setString(keyLanguage, language);
        // The failure text names the language still stored, read after the failed attempt.
        if (error)
            self->m_languageError = LanguageRows::failureText(language, *error, storedText(keyLanguage, QStringLiteral("en-US")));
        self->m_pendingLanguage.reset();
        self->refreshLanguage();
    };
    // The coroutine is started and not awaited; its by-value parameters are copied into its frame,
    // so it outlives this call.
    run(QPointer<TranscriptionSection>(this), m_services.installLanguage, identifier);
}

// One ModelRow per model in allCases order; their state is filled by refreshModelRows at the end
// of the constructor.
QWidget* TranscriptionSection::modelGroup()
{
    FormSection s = formSection(QStringLiteral("Transcription model (on-device)"), m_palette);
    s.widget->setObjectName(QStringLiteral("modelSection"));
    for (TranscriptionModel model : TranscriptionModel::allCases()) {
        auto* row = new ModelRow(*this, model);
        m_modelRows.append(row);
        s.rows->addWidget(row);
    }
    s.rows->addWidget(caption(QStringLiteral("Accuracy figures are estimates for everyday speech — a good mic and a "
                                             "quiet room do better; background noise, accents, and jargon do worse."),
        m_palette.secondary));
    s.rows->addWidget(caption(QStringLiteral("Models download once, then run offline. Remove any you're not using with "
                                             "✕ to free disk space — you can re-download anytime."),
        m_palette.secondary));
    QLabel* manual = caption(ModelRows::manualInstallText(), m_palette.secondary);
    manual->setObjectName(QStringLiteral("manualInstall"));
    // Selectable with the mouse, so the folder path can be copied.
    manual->setTextInteractionFlags(Qt::TextSelectableByMouse);
    s.rows->addWidget(manual);
    return s.widget;
}

QWidget* TranscriptionSection::soundGroup()
{
    FormSection s = formSection(QStringLiteral("Feedback sounds"), m_palette);
    m_soundTheme = new ThemedComboBox(m_theme, m_dark, SectionFonts::body());
    m_soundTheme->setObjectName(QStringLiteral("soundTheme"));
    m_soundTheme->setMinimumWidth(150);
    // Filled and set before it is connected, so showing the section plays nothing.
    for (const CleanupRows::SoundChoice& c : CleanupRows::soundChoices())
        m_soundTheme->addItem(c.pickerText, c.theme.rawValue());
    // The stored set also decides the description and whether Preview is enabled; with None there
    // is nothing to preview.
    const QString stored = storedText(keySoundTheme, QStringLiteral("bubble"));
    m_soundTheme->setCurrentIndex(m_soundTheme->findData(stored));
    connect(m_soundTheme, &QComboBox::activated, this, &TranscriptionSection::soundThemeChosen);
    s.rows->addWidget(labelledRow(QStringLiteral("Sound set"), m_soundTheme, m_palette));

    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    m_soundDescription = SectionText::plainLabel(CleanupRows::soundDescription(stored), SectionFonts::caption(), m_palette.secondary);
    m_soundDescription->setObjectName(QStringLiteral("soundDescription"));
    h->addWidget(m_soundDescription);
    h->addStretch(1);
    m_preview = new SettingsPushButton(QStringLiteral("Preview"), m_theme, m_dark);
    m_preview->setObjectName(QStringLiteral("soundPreview"));
    m_preview->setEnabled(stored != SoundTheme(SoundTheme::none).rawValue());
    connect(m_preview, &QAbstractButton::clicked, this, &TranscriptionSection::playPreview);
    h->addWidget(m_preview);
    s.rows->addWidget(row);
    return s.widget;
}

// The main switch and its label are disabled where the cleaner reports it cannot run models, and a
// hardware note then follows the switch.
QWidget* TranscriptionSection::cleanupGroup()
{
    FormSection s = formSection(QStringLiteral("On-device cleanup"), m_palette);
    m_cleanupToggle = boundToggle(QStringLiteral("Clean up transcriptions (on-device AI)"), keyCleanup, true,
        QStringLiteral("cleanupToggle"));
    setRowEnabled(m_cleanupToggle, m_cleanupCanRun);
    // Turning cleanup on asks the cleaner to preload; turning it off only stores the value through
    // boundToggle.
    connect(m_cleanupToggle, &QAbstractButton::toggled, this, [this](bool on) {
        if (on)
            m_services.cleaner.preload();
    });
    s.rows->addWidget(m_cleanupToggle->parentWidget());
    if (!m_cleanupCanRun) {
        QLabel* note = caption(QStringLiteral("Cleanup and rephrasing need a processor and memory the on-device model "
                                              "can run on, and this computer falls short. Dictation itself works "
                                              "normally on this computer; transcripts just arrive as spoken, without "
                                              "tidying."),
            m_palette.secondary);
        note->setObjectName(QStringLiteral("cleanupHardwareNote"));
        s.rows->addWidget(note);
    }

    m_defaultMode = new ThemedComboBox(m_theme, m_dark, SectionFonts::body());
    m_defaultMode->setObjectName(QStringLiteral("defaultMode"));
    m_defaultMode->setMinimumWidth(150);
    for (const CleanupRows::ModeChoice& c : CleanupRows::defaultModeChoices())
        m_defaultMode->addItem(c.text, c.stored);
    // Falls back to "transcribe" when nothing is stored; an ID missing from the list leaves the
    // picker with no selection.
    m_defaultMode->setCurrentIndex(m_defaultMode->findData(storedText(keyDefaultMode, QStringLiteral("transcribe"))));
    connect(m_defaultMode, &QComboBox::activated, this,
        [this](int index) { store().setString(keyDefaultMode, m_defaultMode->itemData(index).toString()); });
    s.rows->addWidget(labelledRow(QStringLiteral("Default mode"), m_defaultMode, m_palette));

    m_toneBlock = toneOptionsBlock();
    s.rows->addWidget(m_toneBlock);

    m_rewritingNote = caption({}, m_palette.secondary);
    m_rewritingNote->setObjectName(QStringLiteral("rewritingNote"));
    s.rows->addWidget(m_rewritingNote);

    m_numbers = boundToggle(QStringLiteral("Write numbers as digits (3, not three)"), keyNumbers, true,
        QStringLiteral("numbersAsDigits"));
    s.rows->addWidget(m_numbers->parentWidget());
    m_fillers = boundToggle(QStringLiteral("Remove filler words (um, uh)"), keyFillers, false,
        QStringLiteral("removeFillerWords"));
    s.rows->addWidget(m_fillers->parentWidget());
    s.rows->addWidget(caption(QStringLiteral("Kiv keeps “um” and “uh” exactly as you said them unless this is on."),
        m_palette.secondary));

    m_personal = new QWidget;
    m_personal->setObjectName(QStringLiteral("personalInstructions"));
    auto* pv = new QVBoxLayout(m_personal);
    pv->setContentsMargins(0, 4, 0, 4);
    pv->setSpacing(6);
    pv->addWidget(SectionText::plainLabel(QStringLiteral("Personalize rephrasing"), SectionFonts::subheadline(), m_palette.primary));
    m_extension = new QPlainTextEdit;
    m_extension->setObjectName(QStringLiteral("rephraseExtension"));
    m_extension->setFont(SectionFonts::body());
    m_extension->setPlaceholderText(QStringLiteral("e.g. I'm a physician — keep it concise and sign off as Dr. Lee"));
    m_extension->setTabChangesFocus(true);
    m_extension->setPlainText(storedText(keyExtension, {}));
    m_extension->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 6px; padding: 2px; "
                                              "background: %2; color: %3; }")
                                   .arg(m_palette.separator.name(QColor::HexArgb), m_theme.cardSurface().resolve(m_dark).name(),
                                       m_palette.primary.name()));
    // A QPlainTextEdit's document height counts lines, not pixels, so it is clamped to 2–5 and
    // turned into pixels plus 14 for padding and border; e.g. seven lines of text keep a five-line
    // height.
    const auto fitHeight = [this] {
        // Grows with its text from two to five lines, then scrolls.
        const QFontMetricsF metrics(m_extension->font());
        const int lines = std::clamp(int(m_extension->document()->size().height()), 2, 5);
        m_extension->setFixedHeight(int(std::ceil(lines * metrics.lineSpacing() + 14)));
    };
    connect(m_extension, &QPlainTextEdit::textChanged, this, [this, fitHeight] {
        const QString text = m_extension->toPlainText();
        // Stores only a real change, so the text settingChanged puts back with signals blocked
        // cannot start another write.
        if (storedText(keyExtension, {}) != text)
            store().setString(keyExtension, text);
        fitHeight();
    });
    fitHeight();
    pv->addWidget(m_extension);
    pv->addWidget(caption(QStringLiteral("Kiv weaves this into every rephrase so messages sound like you. Setting it "
                                         "also turns off the periodic reminder."),
        m_palette.secondary));
    s.rows->addWidget(m_personal);

    m_status = new QWidget;
    m_status->setObjectName(QStringLiteral("cleanupStatus"));
    auto* sh = new QHBoxLayout(m_status);
    sh->setContentsMargins(0, 0, 0, 0);
    sh->addWidget(SectionText::plainLabel(QStringLiteral("Status"), SectionFonts::body(), m_palette.primary));
    sh->addStretch(1);
    // The symbol and spinner are found again by object name in refreshCleanup, which keeps no
    // member for either.
    auto* statusSymbol = new SymbolView({}, 14, m_palette.secondary);
    statusSymbol->setObjectName(QStringLiteral("statusSymbol"));
    sh->addWidget(statusSymbol);
    auto* spinner = new ProgressLine(m_palette.accent, m_palette.quaternary);
    spinner->setObjectName(QStringLiteral("statusSpinner"));
    spinner->setFixedWidth(36);
    sh->addWidget(spinner);
    m_statusText = SectionText::plainLabel({}, SectionFonts::body(), m_palette.secondary);
    m_statusText->setObjectName(QStringLiteral("cleanupStatusText"));
    sh->addWidget(m_statusText);
    m_cleanupRetry = new QPushButton(QStringLiteral("Retry"));
    m_cleanupRetry->setObjectName(QStringLiteral("cleanupRetry"));
    m_cleanupRetry->setFlat(true);
    m_cleanupRetry->setToolTip(QStringLiteral("Retry download"));
    m_cleanupRetry->setCursor(Qt::PointingHandCursor);
    m_cleanupRetry->setFont(SectionFonts::caption());
    m_cleanupRetry->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; color: %1; }")
                                      .arg(m_palette.accent.name(QColor::HexArgb)));
    // Retry is another preload; refreshCleanup shows it only when cleanup is on and the load
    // failed.
    connect(m_cleanupRetry, &QPushButton::clicked, this, [this] { m_services.cleaner.preload(); });
    sh->addWidget(m_cleanupRetry);
    s.rows->addWidget(m_status);
    // Why the download failed, in the cleaner's words.
    m_cleanupReason = caption(QString(), m_palette.warning);
    m_cleanupReason->setObjectName(QStringLiteral("cleanupFailure"));
    s.rows->addWidget(m_cleanupReason);
    // The note depends on how the dictation key is watched and is built once per page.
    QLabel* note = caption(KeyRouteGuidance::cleanupNote(KeyEvents::shared().keyWatch()), m_palette.secondary);
    note->setObjectName(QStringLiteral("cleanupNote"));
    s.rows->addWidget(note);
    return s.widget;
}

// Tabs and switches are paired by index with RephraseTone::allCases() and ToneOption::allCases();
// refreshToneOptions reads m_toneOptions in that same order. Each switch writes the key of the tab
// that is showing when it is flipped.
QWidget* TranscriptionSection::toneOptionsBlock()
{
    auto* block = new QWidget;
    auto* v = new QVBoxLayout(block);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    QList<std::pair<QString, QString>> segments;
    for (RephraseTone tone : RephraseTone::allCases())
        segments.append({tone.displayName(), tone.rawValue()});
    auto* tabs = new SegmentedPicker(segments, m_theme, m_dark);
    tabs->setObjectName(QStringLiteral("toneTabs"));
    const QList<RephraseTone> tones = RephraseTone::allCases();
    for (int i = 0; i < tones.size(); ++i) {
        // Relies on the picker having made exactly one segment per tone, in order.
        QAbstractButton* b = tabs->segments().at(i);
        b->setObjectName(QStringLiteral("toneTab_") + tones.at(i).rawValue());
        m_toneTabs.append(b);
    }
    // It only chooses which tone's switches show; it stores nothing.
    connect(tabs, &SegmentedPicker::activated, this, [this](const QString& raw) {
        if (const auto tone = RephraseTone::fromRawValue(raw))
            setToneTab(*tone);
    });
    m_toneTabsPicker = tabs;
    v->addWidget(tabs);
    for (ToneOption option : ToneOption::allCases()) {
        QAbstractButton* toggle = makeToggle(option.label(), m_theme, m_dark, true);
        toggle->setObjectName(QStringLiteral("toneOption_") + option.rawValue());
        connect(toggle, &QAbstractButton::toggled, this, [this, option](bool on) {
            const QString key = option.key(m_toneTab);
            // Skips a write that would store the value already there, but still writes when the
            // key is absent.
            if (store().boolForKey(key) == on && store().contains(key))
                return;
            store().setBool(key, on);
            ++m_toneOptRefresh;
        });
        v->addWidget(toggle->parentWidget());
        m_toneOptions.append(toggle);
    }
    m_toneNote = caption({}, m_palette.secondary);
    m_toneNote->setObjectName(QStringLiteral("toneNote"));
    v->addWidget(m_toneNote);
    return block;
}

// Binds a switch to one bool setting both ways: a flip by the user writes the key, and a write
// from elsewhere moves the switch. setInitialChecked sets the starting value before the
// connections exist, so building the page writes nothing.
QAbstractButton* TranscriptionSection::boundToggle(const QString& text, const QString& key, bool fallback, const QString& name)
{
    QAbstractButton* toggle = makeToggle(text, m_theme, m_dark);
    toggle->setObjectName(name);
    static_cast<BrandToggleRow*>(toggle->parentWidget())->setInitialChecked(storedBool(key, fallback));
    connect(toggle, &QAbstractButton::toggled, this, [key, fallback](bool on) {
        // Writes when the value differs or the key is unset, so a flip to a value equal to the
        // fallback still records a choice.
        if (storedBool(key, fallback) != on || !store().contains(key))
            store().setBool(key, on);
    });
    // A change made elsewhere shows at once.
    connect(&store(), &UserDefaults::changed, toggle, [toggle, key, fallback](const QString& changed) {
        // Only a real difference calls setChecked, and the toggled signal that follows finds the
        // store already equal, so the handler above writes nothing.
        if (changed == key && toggle->isChecked() != storedBool(key, fallback))
            toggle->setChecked(storedBool(key, fallback));
    });
    return toggle;
}

void TranscriptionSection::setToneTab(RephraseTone tone)
{
    m_toneTab = tone;
    refreshToneOptions();
}

// Loads the switches for m_toneTab from the store with their signals blocked, so switching tabs
// writes nothing.
void TranscriptionSection::refreshToneOptions()
{
    static_cast<SegmentedPicker*>(m_toneTabsPicker)->setValue(m_toneTab.rawValue());
    const QList<ToneOption> options = ToneOption::allCases();
    for (int i = 0; i < options.size(); ++i) {
        QSignalBlocker block(m_toneOptions.at(i));
        m_toneOptions.at(i)->setChecked(store().boolForKey(options.at(i).key(m_toneTab)));
    }
    m_toneNote->setText(QStringLiteral("Applies whenever you use the ") + m_toneTab.displayName() + QStringLiteral(" tone."));
}

bool TranscriptionSection::cleanupOn() const
{
    return storedBool(keyCleanup, true);
}

// With cleanup off, the tone block, the number and filler switches and the personal text are
// disabled but kept, so their settings survive. The status row, retry and failure reason all
// follow the cleaner's current load state.
void TranscriptionSection::refreshCleanup()
{
    const bool on = cleanupOn();
    m_toneBlock->setEnabled(on);
    setRowEnabled(m_numbers, on);
    setRowEnabled(m_fillers, on);
    m_personal->setEnabled(on);
    m_rewritingNote->setText(CleanupRows::rewritingNote(
        TranscriptCleaner::modelIsDownloaded(m_services.cleaner.rephraseModelDirectory())));

    const CleanupRows::Status st = CleanupRows::status(m_services.cleaner.loadState(), on);
    const QColor color = st.color == CleanupRows::Status::Color::success ? m_palette.success
        : st.color == CleanupRows::Status::Color::warning                ? m_palette.warning
                                                                         : m_palette.secondary;
    m_statusText->setText(st.text);
    SectionText::setColor(m_statusText, color);
    auto* symbol = static_cast<SymbolView*>(m_status->findChild<QWidget*>(QStringLiteral("statusSymbol")));
    symbol->set(st.symbol, color);
    symbol->setVisible(!st.symbol.isEmpty());
    auto* spinner = static_cast<ProgressLine*>(m_status->findChild<QWidget*>(QStringLiteral("statusSpinner")));
    spinner->set(st.spinner ? ProgressLine::Kind::indeterminate : ProgressLine::Kind::none, 0);
    spinner->setVisible(st.spinner);
    // Retry shows only for a failure while cleanup is on, and the reason additionally only when
    // the cleaner gives one.
    const bool failed = on && m_services.cleaner.loadState() == TranscriptCleaner::LoadState::failed;
    m_cleanupRetry->setVisible(failed);
    const QString reason = m_services.cleaner.loadError().value_or(QString());
    m_cleanupReason->setText(reason);
    m_cleanupReason->setVisible(failed && !reason.isEmpty());
}

void TranscriptionSection::refreshModelRows()
{
    for (ModelRow* row : std::as_const(m_modelRows))
        row->refresh();
}

// Routes each changed key to the narrowest refresh. Pickers and the text edit are updated with
// signals blocked, so echoing a stored value back into a control never writes it again or, for
// sounds, plays a cue.
void TranscriptionSection::settingChanged(const QString& key)
{
    if (key == keyModel) {
        refreshModelRows();
    } else if (key == keyLanguage) {
        refreshLanguage();
    } else if (key == keyCleanup) {
        refreshCleanup();
    } else if (key == keySoundTheme) {
        const QString stored = storedText(keySoundTheme, QStringLiteral("bubble"));
        QSignalBlocker block(m_soundTheme);
        m_soundTheme->setCurrentIndex(m_soundTheme->findData(stored));
        m_soundDescription->setText(CleanupRows::soundDescription(stored));
        m_preview->setEnabled(stored != SoundTheme(SoundTheme::none).rawValue());
    } else if (key == keyDefaultMode) {
        QSignalBlocker block(m_defaultMode);
        m_defaultMode->setCurrentIndex(m_defaultMode->findData(storedText(keyDefaultMode, QStringLiteral("transcribe"))));
    } else if (key == keyExtension) {
        const QString stored = storedText(keyExtension, {});
        if (m_extension->toPlainText() != stored) {
            QSignalBlocker block(m_extension);
            m_extension->setPlainText(stored);
        }
    } else if (key.startsWith(QStringLiteral("toneopt."))) {
        refreshToneOptions();
    }
}

// Picking the stored set again does nothing unless the key was never written. Otherwise the set is
// stored, the sound service is switched to it and its players are cleared, and the activation cue
// plays from the start as a sample of the new set.
void TranscriptionSection::soundThemeChosen(int index)
{
    const QString stored = m_soundTheme->itemData(index).toString();
    if (stored == storedText(keySoundTheme, QStringLiteral("bubble")) && store().contains(keySoundTheme))
        return;
    store().setString(keySoundTheme, stored);
    SoundService& sounds = m_services.sounds;
    // An unknown raw value falls back to bubble.
    sounds.setTheme(SoundTheme::fromRawValue(stored).value_or(SoundTheme::bubble));
    sounds.clearPlayers();
    if (SoundPlayer* player = sounds.player(SoundCue::activation)) {
        player->setCurrentTime(0);
        player->play();
    }
}

// Plays the current set's completion cue from the start; a missing player plays nothing, and with
// None the button is disabled.
void TranscriptionSection::playPreview()
{
    if (SoundPlayer* player = m_services.sounds.player(SoundCue::completion)) {
        player->setCurrentTime(0);
        player->play();
    }
}

// Only one confirmation at a time: a trash click while one is open is ignored. The window-modal
// box deletes itself when closed; a Remove click deletes the model remembered in m_pendingDelete,
// and any other outcome just clears it.
void TranscriptionSection::askToRemove(TranscriptionModel model)
{
    if (m_confirm)
        return;
    m_pendingDelete = model;
    const ModelRows::Presentation p = ModelRows::presentation(model);
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("removeModelConfirmation"));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(QStringLiteral("Remove ") + p.name + QLatin1Char('?'));
    box->setText(QStringLiteral("Remove ") + p.name + QLatin1Char('?'));
    box->setInformativeText(QStringLiteral("Frees ") + p.size + QStringLiteral(" of disk space. You can re-download it anytime."));
    QPushButton* remove = box->addButton(QStringLiteral("Remove"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("confirmRemove"));
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelRemove"));
    // Cancel is both default and escape button, so neither Return nor Escape removes anything.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    m_confirm = box;
    connect(box, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* button) {
        if (button == remove && m_pendingDelete)
            m_services.models.deleteModel(*m_pendingDelete);
        m_pendingDelete.reset();
        // Rows redraw after either answer, so the trash button and caption follow the store.
        refreshModelRows();
    });
    // Closed any other way: nothing is removed.
    connect(box, &QObject::destroyed, this, [this] { m_pendingDelete.reset(); });
    box->open();
}

// m_micReadInFlight keeps at most one read going, so timer ticks during a slow read are skipped.
// The device query runs on a thread-pool thread through QtConcurrent, and the coroutine resumes to
// update the label, with "Unknown" for a missing or empty name.
void TranscriptionSection::pollMicrophone()
{
    if (m_micReadInFlight)
        return;
    m_micReadInFlight = true;
    // The sound server may take a moment to answer, and the section may be gone by then.
    auto read = [](TranscriptionSection* self, std::shared_ptr<AudioDevices> audio) -> QCoro::Task<> {
        // Started outside the co_await: GCC 12 destroys a capturing temporary inside one twice.
        QFuture<std::optional<QString>> reading = QtConcurrent::run([audio]() -> std::optional<QString> {
            // No audio service and no default input both read as no name.
            if (!audio)
                return std::nullopt;
            const std::optional<InputDeviceFacts> facts = audio->defaultInput();
            if (!facts || facts->name.isEmpty())
                return std::nullopt;
            return facts->name;
        });
        const std::optional<QString> name = co_await guarded(self, std::move(reading));
        self->m_micReadInFlight = false;
        self->m_micName = name;
        // The label shows the name elided to 360 pixels, while the tooltip keeps it whole.
        self->m_micLabel->setText(name ? SectionText::elided(*name, self->m_micLabel->font(), 360) : QStringLiteral("Unknown"));
        self->m_micLabel->setToolTip(name.value_or(QString()));
    };
    read(this, m_services.audio);
}

// Asks for the supported languages, then rewrites the stored language through
// DictationLanguage::resolve against that list and refreshes the picker. Without a callback the
// list stays empty, which keeps the language group hidden.
void TranscriptionSection::loadLanguages()
{
    auto run = [](QPointer<TranscriptionSection> self, std::function<QCoro::Task<QStringList>()> supported) -> QCoro::Task<> {
        QStringList languages;
        if (supported)
            languages = co_await supported();
        if (!self)
            co_return;
        self->m_supportedLanguages = languages;
        // Written on every appearance, also when nothing changes: an empty list gives "en-US".
        store().setString(keyLanguage, DictationLanguage::resolve(store().stringValue(keyLanguage), languages));
        self->refreshLanguage();
    };
    run(QPointer<TranscriptionSection>(this), m_services.supportedLanguages);
}

void TranscriptionSection::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, e.g. a restored window, and are skipped; a
    // show the application causes, such as the page being placed in the visible view, refreshes
    // cleanup, reloads languages and starts the poll with an immediate read.
    if (event->spontaneous())
        return;
    refreshCleanup();
    loadLanguages();
    pollMicrophone();
    m_micTimer.start();
}

void TranscriptionSection::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Mirrors showEvent: only a non-spontaneous hide stops the poll.
    if (!event->spontaneous())
        m_micTimer.stop();
}

// Gathers the shared services and a fresh hardware scan for each page built. The language
// callbacks are set only when the platform speech analyzer is available, and their absence is what
// hides the language group and shows the model group.
QWidget* makeTranscriptionSection(const Theme& theme, bool dark)
{
    TranscriptionSection::Services services{ModelStore::shared(), TranscriptCleaner::shared(), SoundService::shared(),
        AudioDevices::shared(), HardwareScan::run()};
    if (SpeechAnalyzer::shared()->isAvailable()) {
        services.supportedLanguages = [] { return DictationLanguage::supportedIdentifiers(); };
        services.installLanguage = [](QString locale) { return AppleAnalyzerEngine::shared().installAsset(std::move(locale)); };
    }
    return new TranscriptionSection(std::move(services), theme, dark);
}
