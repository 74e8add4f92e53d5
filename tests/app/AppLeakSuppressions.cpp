// The leak checker's suppressions for the desktop libraries' process-long caches.

#include "DesktopLeakSuppressions.h"
