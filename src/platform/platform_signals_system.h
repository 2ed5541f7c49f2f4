// What the signal handlers share between platform_signals.cpp and the system's own file
// (platform_signals_posix.cpp or platform_signals_windows.cpp). Private to platform/.
#pragma once

// The line other programs write on a signal; nullptr for the renderer's own behaviour.
extern const char* volatile platformSignalLine;

// Installs the system's handlers for the signals they take.
void PlatformSignalsInstallHandlers();
