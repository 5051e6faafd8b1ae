#include "tarrow/bucket.h"
#include <gtest/gtest.h>
#include "tarrow/test_util.h"
