#include "framework/manager.hpp"
