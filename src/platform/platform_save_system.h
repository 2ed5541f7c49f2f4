// What a save shares between platform_save.cpp and the system's own file (platform_save_posix.cpp
// or platform_save_windows.cpp). Private to platform/.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform_save.h"

inline constexpr int PLATFORM_SAVE_CREATE_ATTEMPTS = 100;

// ---- from the system's file

// Whether c separates the parts of a path.
bool PlatformSaveIsSeparator(char c);

// Open and check as PlatformSaveBegin and PlatformSaveCheck say, save holding the output's name.
bool PlatformSaveOpen(const std::string& outputPath, PlatformSave& save);
bool PlatformSaveProbe(const std::string& outputPath, PlatformSave& save);

// Renames from over to; false with the system's reason when it cannot.
bool PlatformSaveReplace(const std::string& from, const std::string& to, std::string& reason);

void PlatformSaveRemove(const std::string& name);

// ---- from platform_save.cpp

// The directory part of a path with its final separator, or "" for a name alone.
std::string PlatformSaveDirectoryOf(const std::string& path);

// A fresh, unpredictable name for a temporary file in directory (given as
// PlatformSaveDirectoryOf gives it).
std::string PlatformSaveTemporaryName(const std::string& directory);

// Notes the failure in save; false.
bool PlatformSaveFail(PlatformSave& save, const char* action, const std::string& reason);

// The stream, unbuffered (null stays null).
std::FILE* PlatformSaveUnbuffered(std::FILE* file);
