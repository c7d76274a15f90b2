#pragma once

#include "system/SoundTheme.h"

#include <QList>
#include <QString>

// The sound page's rows, in order.
struct SoundRowInfo {
    SoundTheme theme;
    QString title;
    QString description;
};
QList<SoundRowInfo> soundRows();
