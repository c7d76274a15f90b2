#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QList>
#include <QString>
#include <QVariant>

#include <utility>

// What another application copies through the test portal's control interface: each format's
// MIME type and bytes, as the D-Bus map (a{say}) the portal double takes.
inline QVariant portalFormatMap(const QList<std::pair<QString, QByteArray>>& formats)
{
    QDBusArgument map;
    map.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QByteArray>());
    for (const auto& [mime, data] : formats) {
        map.beginMapEntry();
        map << mime << data;
        map.endMapEntry();
    }
    map.endMap();
    return QVariant::fromValue(map);
}
