/*
 * Hands out players whose every call writes into a shared Record kept in made. A test can
 * therefore still read a player's volume, preparation, seek position and play count after the code
 * has destroyed the player.
 */
#pragma once

#include "platform/SoundOutput.h"

#include <QList>
#include <memory>

// Makes players that record what is done with them; install with SoundOutput::setShared.
class FakeSoundOutput : public SoundOutput {
public:
    struct Record {
        PcmSound sound;
        float volume = 1;
        bool prepared = false;
        // Stays -1 until setCurrentTime is called.
        double currentTime = -1;
        int plays = 0;
        bool alive = true;
    };

    std::unique_ptr<SoundPlayer> makePlayer(const PcmSound& sound) override
    {
        auto record = std::make_shared<Record>();
        record->sound = sound;
        made.append(record);
        return std::make_unique<Player>(record);
    }

    QList<std::shared_ptr<Record>> made;

private:
    class Player : public SoundPlayer {
    public:
        explicit Player(std::shared_ptr<Record> record)
            : m_record(std::move(record))
        {
        }
        // The record outlives the player through the shared pointer, so alive turning false shows
        // when the code dropped it.
        ~Player() override { m_record->alive = false; }
        float volume() const override { return m_record->volume; }
        void setVolume(float volume) override { m_record->volume = volume; }
        void prepareToPlay() override { m_record->prepared = true; }
        void setCurrentTime(double seconds) override { m_record->currentTime = seconds; }
        void play() override { ++m_record->plays; }

    private:
        std::shared_ptr<Record> m_record;
    };
};
