// The program's name, credits and home page, shown in the banner and help text and written into
// the header of every saved image.
#pragma once

inline constexpr const char* TITLE = "Penumbrax 1.0";
inline constexpr const char* AUTHOR = "the Penumbrax developers";
inline constexpr const char* URL = "https://penumbrax.org/";
inline constexpr const char* DATE = "2026-12-22";
inline constexpr const char* PENUMBRAX_URI = URL;

// The lines every front end prints: the banner before a run, and the one line of a failure.
inline constexpr const char* BANNER_MESSAGE = "\n  %s - %s\n\n";
inline constexpr const char* FAILURE_MESSAGE = "\n*** execution failed:  %s\n";
