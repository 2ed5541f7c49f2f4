// The signal handlers. The renderer and penumbrax-import share them.
//
// The handlers use only async-signal-safe calls and work on whichever thread the signal reaches:
// the save in progress marks its temporary file through one lock-free state word, and a handler
// that finds a save changing it waits until the change is done (the saving thread holds the
// signals off meanwhile, so it is never the one waiting). Worker threads need not block anything.
#pragma once

// The renderer's handlers. SIGINT removes an unfinished temporary file, writes "\ninterrupted\n"
// to standard output and ends the process with status 0. SIGTERM, SIGHUP, SIGQUIT and SIGXFSZ,
// unless the process started with them ignored (nohup), remove the temporary and then end the
// process as the signal itself would. Windows has only SIGINT (Ctrl-C) of these.
void PlatformInstallInterruptHandler();

// For other programs: each of those signals (SIGINT always, the others unless ignored at start)
// removes the temporary, writes line to standard error and ends the process as the signal would.
// line must stay valid for the whole run.
void PlatformInstallSignalLine(const char* line);

// Holds the handled signals off the calling thread for good, so that they reach the others. For
// threads that may sleep long in a wait: ThreadSanitizer runs a handler only once its thread
// leaves such a wait, so a signal that lands on one could be held back for the rest of the run.
void PlatformHoldSignalsOffThisThread();

// For the ranks of a cluster job (POSIX only). On the first rank a termination request becomes
// an interrupt, handled as PlatformInstallInterruptHandler says; the other ranks end quietly with
// status 0 on either, since the first rank prints what the job ends with.
void PlatformInstallRankHandlers(bool isFirstRank);

// Gives SIGINT and SIGTERM back their default actions (POSIX only): for a job ending with what it
// has printed, which a launcher ending the other ranks must not add an interrupt line to.
void PlatformRestoreInterruptDefaults();
