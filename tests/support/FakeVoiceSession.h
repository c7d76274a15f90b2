#pragma once

#include "app/DisplayOnlySession.h"

#include <QStringList>

// A scripted session that also records the operations the views call.
class FakeVoiceSession : public DisplayOnlySession {
    Q_OBJECT
public:
    using DisplayOnlySession::DisplayOnlySession;

    void reset() override
    {
        ++resets;
        DisplayOnlySession::reset();
    }
    void cancelSession(const QString& reason) override
    {
        cancelReasons.append(reason);
        DisplayOnlySession::cancelSession(reason);
    }
    void copyPendingText() override
    {
        ++copies;
        if (copyPrompt())
            copiedTexts.append(copyPrompt()->text);
        if (copyFails && copyPrompt()) {
            setCopyPrompt(CopyPrompt{copyPrompt()->text, CopyPrompt::Reason::notCopied});
            return;
        }
        DisplayOnlySession::copyPendingText();
    }

    int resets = 0;
    int copies = 0;
    QStringList copiedTexts;
    QStringList cancelReasons;
    bool copyFails = false;  // Copy cannot reach the clipboard: the prompt stays, as the coordinator keeps it
};
