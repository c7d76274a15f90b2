/*
 * Provides one process-wide change signal, created on the first call to shared().
 */
#include "platform/RouteChanges.h"

RouteChanges& RouteChanges::shared()
{
    static RouteChanges instance;
    return instance;
}
