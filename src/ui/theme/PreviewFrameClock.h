#pragma once

#include <QHash>
#include <QObject>
#include <QTimer>

#include <functional>

// The one frame tick of every card preview in the process. Previews side by side repaint on the
// same tick, so their window draws one frame a tick rather than one for each preview's own
// timer and each easing step; it runs only while some preview follows it.
class PreviewFrameClock : public QObject {
    Q_OBJECT
public:
    static PreviewFrameClock& shared();

    // Connects `receiver` to the tick (once) and starts the clock; `follow(receiver, false)`
    // undoes it and stops the clock when nothing follows it any more.
    void follow(QObject* receiver, bool following, std::function<void()> onFrame = {});
    bool isRunning() const { return m_timer.isActive(); }
    int interval() const { return m_timer.interval(); }
    bool isFollowedBy(const QObject* receiver) const { return m_followers.contains(const_cast<QObject*>(receiver)); }

signals:
    void frame();

private:
    PreviewFrameClock();
    QTimer m_timer;
    QHash<QObject*, QMetaObject::Connection> m_followers;
};
