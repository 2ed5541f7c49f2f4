// Defines one zero-initialised global integer and no test of its own.
int placeholder;
