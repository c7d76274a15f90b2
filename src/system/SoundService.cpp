/*
 * Plays the current theme's cues through players cached per cue. player() builds each one lazily:
 * the theme gives a file, SoundFile decodes it, and SoundOutput makes a player from the PCM.
 * reload() and setTheme() empty the cache, so the next play builds from the new theme.
 */
#include "system/SoundService.h"

#include "system/SoundFile.h"

SoundService& SoundService::shared()
{
    static SoundService* instance = new SoundService;  // never released
    return *instance;
}

SoundService::SoundService()
    : m_theme(SoundTheme::selected())
{
}

void SoundService::play(SoundCue cue)
{
    SoundPlayer* cuePlayer = player(cue);
    if (!cuePlayer)
        return;
    // Rewinding first makes a repeated cue start from its beginning instead of where it last
    // stopped.
    cuePlayer->setCurrentTime(0);
    cuePlayer->play();
}

void SoundService::reload()
{
    m_theme = SoundTheme::selected();
    m_players.clear();
}

void SoundService::setTheme(SoundTheme theme)
{
    m_theme = theme;
    m_players.clear();
}

SoundPlayer* SoundService::player(SoundCue cue)
{
    const auto cached = m_players.find(cue);
    if (cached != m_players.end())
        return cached->second.get();
    // A missing or unreadable file caches nothing: it is looked up again next time.
    const std::optional<QString> file = m_theme.fileURL(cue);
    if (!file)
        return nullptr;
    const std::optional<PcmSound> sound = SoundFile::decode(*file);
    if (!sound)
        return nullptr;
    std::unique_ptr<SoundPlayer> made = SoundOutput::shared().makePlayer(*sound);
    if (!made)
        return nullptr;
    made->setVolume(cue == SoundCue::startup ? 0.5f : 0.3f);
    made->prepareToPlay();
    SoundPlayer* result = made.get();
    // The map owns the player; the raw pointer handed out stays valid until the map is cleared.
    m_players[cue] = std::move(made);
    return result;
}
