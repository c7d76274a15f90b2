#pragma once

#include <QString>

// The user's personal rewriting instruction and the weekly reminder to write one.
class RephrasePersonalization {
public:
    RephrasePersonalization() = delete;

    // "rephrasePromptExtension", trimmed; empty when absent.
    static QString promptExtension();
    // Called when a dictation is about to be rewritten: at most once a week, and only while
    // there is no personal instruction, posts a notification inviting the user to add one.
    // Defined by the session (src/app/RephrasePersonalizationNudge.cpp), which may post.
    static void considerNudge();

    static constexpr double nudgeInterval = 604800.0;  // 7 days
};
