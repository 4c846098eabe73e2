#include "testkit.hpp"
