#include "tarrow/internal/common/fatal.h"
