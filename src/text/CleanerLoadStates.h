#pragma once

#include <QObject>
#include <memory>

// The load states of the cleanup pipeline's models, as the views observe them.
class CleanerLoadStates : public QObject {
    Q_OBJECT
public:
    enum class LoadState { idle, loading, ready, failed, blockedByMeteredNetwork, unsupportedHardware };

    using QObject::QObject;
    virtual LoadState rephraseLoadState() const = 0;

    // The pipeline's own states once it is set up; idle until then.
    static CleanerLoadStates& shared();
    static std::shared_ptr<CleanerLoadStates> setShared(std::shared_ptr<CleanerLoadStates> implementation);

signals:
    void rephraseLoadStateChanged();
};
