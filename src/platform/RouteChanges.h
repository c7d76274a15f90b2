#pragma once

#include <QObject>

// Says when the session's routes (watching the dictation key, typing into other applications, the
// clipboard) changed after start-up, as where a desktop portal answered late: what shows or
// depends on them looks again. Main thread.
class RouteChanges : public QObject {
    Q_OBJECT
public:
    static RouteChanges& shared();
    void announce() { emit changed(); }

signals:
    void changed();
};
