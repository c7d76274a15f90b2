/*
 * Holds the warm-up's state for the preparing screen. Each setter compares the new value with the
 * one held and returns early when they match. Otherwise it stores the value, then emits its own
 * signal and changed, so a listener to either already reads the new state.
 */
#include "app/SetupProgress.h"

SetupProgress& SetupProgress::shared()
{
    // Built on the first call and never deleted.
    static SetupProgress* instance = new SetupProgress;
    return *instance;
}

SetupProgress::SetupProgress(QObject* parent)
    : QObject(parent)
    , m_status(QStringLiteral("Getting Kiv ready…"))
{
}

void SetupProgress::setStatus(const QString& status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
    emit changed();
}

void SetupProgress::setStep(int step)
{
    if (step == m_step)
        return;
    m_step = step;
    emit stepChanged();
    emit changed();
}

// For example, held none and given 0.5: presence differs, so it stores and notifies. Held 0.5 and
// given 0.5: it returns.
void SetupProgress::setFraction(std::optional<double> fraction)
{
    // Presence and value; a NaN never equals itself and would notify on every pass.
    if (fraction.has_value() == m_fraction.has_value()
        && (!fraction || *fraction == *m_fraction || (*fraction != *fraction && *m_fraction != *m_fraction)))
        return;
    m_fraction = fraction;
    emit fractionChanged();
    emit changed();
}

void SetupProgress::setEta(std::optional<QString> eta)
{
    if (eta == m_eta)
        return;
    m_eta = std::move(eta);
    emit etaChanged();
    emit changed();
}

void SetupProgress::setFinished(bool finished)
{
    if (finished == m_isFinished)
        return;
    m_isFinished = finished;
    emit isFinishedChanged();
    emit changed();
}

void SetupProgress::setFailure(std::optional<QString> failure)
{
    if (failure == m_failure)
        return;
    m_failure = std::move(failure);
    emit failureChanged();
    emit changed();
}

// Only changed is emitted; triedAt has no signal of its own.
void SetupProgress::setTriedAt(std::optional<QDateTime> at)
{
    if (at == m_triedAt)
        return;
    m_triedAt = std::move(at);
    emit changed();
}

// Has no equality check, so every call notifies. SetupTips wraps the index to its lists' lengths.
void SetupProgress::advanceTip()
{
    ++m_tipIndex;
    emit tipIndexChanged();
    emit changed();
}
