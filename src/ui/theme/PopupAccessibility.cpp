#include "ui/theme/PopupAccessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QApplication>
#include <QWidget>
#include <QWindow>

namespace {

bool listed(QWindow* window)
{
    if (window->type() == Qt::Desktop)
        return false;
    if (window->type() != Qt::Popup)
        return true;
    // A popup of a control (a menu, a combo box's list) is that control's; one of its own is listed.
    QAccessibleInterface* root = window->accessibleRoot();
    const auto* widget = root ? qobject_cast<QWidget*>(root->object()) : nullptr;
    return widget && !widget->parentWidget() && window->isVisible();
}

QObjectList topLevelObjects()
{
    QObjectList list;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (!listed(window))
            continue;
        if (QAccessibleInterface* root = window->accessibleRoot(); root && root->object())
            list.append(root->object());
    }
    return list;
}

// The application as Qt's own root describes it, popups of their own included.
class ApplicationInterface : public QAccessibleObject {
public:
    ApplicationInterface()
        : QAccessibleObject(qApp)
    {
    }
    QWindow* window() const override { return nullptr; }
    int childCount() const override { return int(topLevelObjects().size()); }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return child ? int(topLevelObjects().indexOf(child->object())) : -1;
    }
    QAccessibleInterface* parent() const override { return nullptr; }
    QAccessibleInterface* child(int index) const override
    {
        const QObjectList objects = topLevelObjects();
        return index >= 0 && index < objects.size() ? QAccessible::queryAccessibleInterface(objects.at(index)) : nullptr;
    }
    QAccessibleInterface* focusChild() const override
    {
        QWindow* window = QGuiApplication::focusWindow();
        return window ? window->accessibleRoot() : nullptr;
    }
    QString text(QAccessible::Text t) const override
    {
        switch (t) {
        case QAccessible::Name:
            return QGuiApplication::applicationName();
        case QAccessible::Description:
            return QGuiApplication::applicationFilePath();
        default:
            return {};
        }
    }
    QAccessible::Role role() const override { return QAccessible::Application; }
    QAccessible::State state() const override { return {}; }
};

QAccessibleInterface* applicationInterface(const QString& className, QObject* object)
{
    if (!object || object != qApp || !className.endsWith(QLatin1String("Application")))
        return nullptr;
    return new ApplicationInterface;
}

const char* const readsAsTextProperty = "kivReadsAsText";

// Qt describes a widget of no class of its own as a client area, which a screen reader takes for
// a filler: a window of its own (Settings, the guide, the card, a popup that stands alone) is a
// window, named by its title. Qt keeps an interface for the widget's life, and a widget is often
// named before a layout gives it its parent: whether it is a window is asked each time.
class PlainWidget : public QAccessibleWidget {
public:
    explicit PlainWidget(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Client)
    {
    }
    QAccessible::Role role() const override
    {
        const QWidget* w = widget();
        if (!w->isWindow() || w->parentWidget())
            return QAccessible::Client;
        switch (w->windowType()) {
        case Qt::Window:
        case Qt::Dialog:
        case Qt::Popup:
        case Qt::Tool:
            return QAccessible::Window;
        default:
            return QAccessible::Client;
        }
    }
};

// The factory is asked once the class names below (a menu's) found nothing.
QAccessibleInterface* windowInterface(const QString& className, QObject* object)
{
    if (className != QLatin1String("QWidget") || !object || !object->isWidgetType())
        return nullptr;
    return new PlainWidget(static_cast<QWidget*>(object));
}

// A widget that paints its own text is read as a label, by its name.
QAccessibleInterface* paintedTextInterface(const QString&, QObject* object)
{
    if (!object || !object->isWidgetType() || !object->property(readsAsTextProperty).toBool())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StaticText);
}

}  // namespace

void PopupAccessibility::install()
{
    // Factories installed later are asked first, so this one comes before Qt's own; Qt installs a
    // factory only once, however often it is given.
    QAccessible::installFactory(applicationInterface);
    QAccessible::installFactory(windowInterface);
    QAccessible::installFactory(paintedTextInterface);
}

void PopupAccessibility::readAsText(QWidget* widget)
{
    widget->setProperty(readsAsTextProperty, true);
}
