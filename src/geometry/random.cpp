#include "geometry/random.h"

Random RandomCreate() { return Random{987654321u, 987654321u, 987654321u, 987654321u}; }
