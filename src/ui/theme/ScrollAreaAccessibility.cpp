#include "ui/theme/ScrollAreaAccessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollArea>

namespace {
QAccessibleInterface* scrollAreaInterface(const QString& className, QObject* object)
{
    if (className != QLatin1String("QScrollArea") || !object || !object->isWidgetType())
        return nullptr;
    // Its children are its viewport and its visible scroll bars, as the widget tree has them.
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Pane);
}
}  // namespace

void ScrollAreaAccessibility::install()
{
    // Factories installed later are asked first, so this one comes before Qt's own; Qt installs a
    // factory only once, however often it is given.
    QAccessible::installFactory(scrollAreaInterface);
}
