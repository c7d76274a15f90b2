/*
 * Builds a session already listening in the given mode; its setters run before any caller can
 * connect, so their signals reach no one.
 */
#include "app/DisplayOnlySession.h"

DisplayOnlySession* DisplayOnlySession::previewListening(const DictationMode& mode, const QString& tag,
    const QString& appName, QObject* parent)
{
    auto* session = new DisplayOnlySession(parent);
    session->setState(State::makeListening());
    session->setSelectedMode(mode);
    session->setModeTag(tag);
    session->setAppName(appName);
    return session;
}
