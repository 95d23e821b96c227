#include "support/exits.h"
