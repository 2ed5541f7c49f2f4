// Reading a mesh in a child process: Assimp's readers crash, abort or loop forever on some
// damaged files, and overflow the stack on deeply nested ones. The child reads and converts the
// mesh under a time and a memory limit and sends the model back through a pipe; whatever
// happens to it reaches the user as one ImportFailure.
#pragma once

#include <cstdint>
#include <string>

#include "import.h"

// ImportConvert in a child process, limited to ImportReadSeconds of wall-clock time and
// options.readMebibytes of address space. Throws ImportFailure: the child's own failure, or
// "cannot read the mesh: the reader crashed" (or ran out of time or memory). Where there are
// no child processes (Windows) it is ImportConvert itself.
ImportModel ImportConvertIsolated(const std::string& inputPath, const ImportOptions& options);

// The time limit in force for these options and a mesh file of that many bytes, in seconds:
// options.readSeconds when given, else half a minute and five seconds a mebibyte, so that a reader
// caught in a loop on a small damaged file is given up within a minute.
double ImportReadSeconds(const ImportOptions& options, uint64_t fileBytes);

// The memory limit in force for these options, in mebibytes (0: none).
int64_t ImportReadMebibytes(const ImportOptions& options);
