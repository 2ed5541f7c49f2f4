/*
 * Asks the C runtime and the console about the stream.
 */
#include "platform/platform_terminal.h"

#include <io.h>
#include <windows.h>

bool PlatformIsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

int PlatformTerminalColumns(std::FILE* stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) return 0;
  // Both edges are inclusive: Left 0 and Right 79 make 80 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}
