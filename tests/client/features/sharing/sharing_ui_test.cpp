// placeholder until the view tests are written
#include <gtest/gtest.h>
