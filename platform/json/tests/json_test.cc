#include <gtest/gtest.h>
#include "platform/json/json.h"
TEST(Json, Builds) {}
