/*
 * Stores the line before installing the handlers, so that a signal arriving right after finds it
 * set.
 */
#include "platform/platform_signals.h"

#include "platform/platform_signals_system.h"

const char* volatile platformSignalLine = nullptr;

void PlatformInstallInterruptHandler() {
  platformSignalLine = nullptr;
  PlatformSignalsInstallHandlers();
}

void PlatformInstallSignalLine(const char* line) {
  platformSignalLine = line;
  PlatformSignalsInstallHandlers();
}
