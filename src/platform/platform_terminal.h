// Terminals (consoles on Windows): whether a stream writes to one, and how wide it is.
#pragma once

#include <cstdio>

// Whether the stream is a terminal (a console on Windows).
bool PlatformIsTerminal(std::FILE* stream);

// The width of the terminal (console window) the stream writes to, in columns; 0 when it is
// not one or does not say.
int PlatformTerminalColumns(std::FILE* stream);
