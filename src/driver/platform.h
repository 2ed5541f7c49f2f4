// What differs between the platforms, one concern each: the interrupt handler, and saving through
// a temporary file that replaces the output only once it is complete.
#pragma once

#include <cstdio>
#include <string>

// Installs the interrupt handler: it writes "\ninterrupted\n", removes an unfinished temporary
// file, and ends the process with status 0, using only async-signal-safe calls.
void PlatformInstallInterruptHandler();

// Creates a new file next to outputPath, exclusively (never reusing or following an existing
// name), opened for unbuffered binary writing, and registers it for removal on interrupt.
// Returns nullptr when no such file can be created.
std::FILE* PlatformCreateTemporary(const std::string& outputPath, std::string& temporaryPath);

// Closes the temporary stream; false when closing reports failure.
bool PlatformCloseTemporary(std::FILE* file);

// Renames the closed temporary file over outputPath, replacing it; false on failure.
bool PlatformReplace(const std::string& temporaryPath, const std::string& outputPath);

// Removes the temporary file (closed or not) after a failure; the name is then forgotten.
void PlatformDiscardTemporary(std::FILE* file, const std::string& temporaryPath);
