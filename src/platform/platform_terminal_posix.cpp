/*
 * Asks the system about the stream's descriptor; a failed size query gives 0 columns.
 */
#include "platform/platform_terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool PlatformIsTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

int PlatformTerminalColumns(std::FILE* stream) {
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}
