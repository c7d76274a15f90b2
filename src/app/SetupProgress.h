#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <optional>

// What the warm-up tells the user while the speech engine and the cleanup model load: the stage
// line, the stage, its progress and remaining time, whether it has ended, and which tip the
// preparing screen shows. Main thread only. A setter given the value already held stores it
// without notifying.
class SetupProgress : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(int step READ step NOTIFY stepChanged)
    Q_PROPERTY(bool isFinished READ isFinished NOTIFY isFinishedChanged)
    Q_PROPERTY(int tipIndex READ tipIndex NOTIFY tipIndexChanged)
    Q_PROPERTY(bool hasFailed READ hasFailed NOTIFY failureChanged)

public:
    // The one record every reader and writer of the app uses; created on first use, never released.
    static SetupProgress& shared();
    // Tests make their own.
    explicit SetupProgress(QObject* parent = nullptr);

    QString status() const { return m_status; }
    // 1 the speech engine, 2 the cleanup model.
    int step() const { return m_step; }
    std::optional<double> fraction() const { return m_fraction; }
    std::optional<QString> eta() const { return m_eta; }
    // Why the speech model could not be made ready; the warm-up then waits for a retry.
    std::optional<QString> failure() const { return m_failure; }
    bool hasFailed() const { return m_failure.has_value(); }
    // When the last attempt that failed ended; kept while the user's retry runs, cleared once ready.
    std::optional<QDateTime> triedAt() const { return m_triedAt; }
    bool isFinished() const { return m_isFinished; }
    int tipIndex() const { return m_tipIndex; }

    void setStatus(const QString& status);
    void setStep(int step);
    void setFraction(std::optional<double> fraction);
    void setEta(std::optional<QString> eta);
    void setFinished(bool finished);
    void setFailure(std::optional<QString> failure);
    void setTriedAt(std::optional<QDateTime> at);
    // The user asked to try again after a failure; the warm-up that failed answers.
    void requestRetry() { emit retryRequested(); }
    // The tip index only ever grows.
    void advanceTip();

signals:
    void statusChanged();
    void stepChanged();
    void fractionChanged();
    void etaChanged();
    void isFinishedChanged();
    void tipIndexChanged();
    void failureChanged();
    void retryRequested();
    // After any of the above.
    void changed();

private:
    QString m_status;
    int m_step = 1;
    std::optional<double> m_fraction;
    std::optional<QString> m_eta;
    bool m_isFinished = false;
    std::optional<QString> m_failure;
    std::optional<QDateTime> m_triedAt;
    int m_tipIndex = 0;
};
