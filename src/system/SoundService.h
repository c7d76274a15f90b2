#pragma once

#include "platform/SoundOutput.h"
#include "system/SoundCue.h"
#include "system/SoundTheme.h"

#include <map>
#include <memory>

// Plays the feedback cues of the current sound theme, keeping one prepared player per cue so
// that a sound starts without delay. Main thread only.
class SoundService {
public:
    // Created on first use with the selected theme.
    static SoundService& shared();

    SoundService();
    SoundService(const SoundService&) = delete;
    SoundService& operator=(const SoundService&) = delete;

    // Rewinds the cue's player and plays it; nothing when the theme has no sound for the cue.
    void play(SoundCue cue);
    // Takes the theme stored in the settings and drops every player.
    void reload();

    SoundTheme theme() const { return m_theme; }
    // Also drops every player, so none made from another theme is reused.
    void setTheme(SoundTheme theme);
    void clearPlayers() { m_players.clear(); }

    // The cue's cached player, made on first use (volume 0.5 for startup, 0.3 for the others,
    // prepared to play); none when the theme has no readable sound for the cue. Owned by the service
    // until the theme changes.
    SoundPlayer* player(SoundCue cue);

private:
    SoundTheme m_theme;
    std::map<SoundCue::Value, std::unique_ptr<SoundPlayer>> m_players;
};
