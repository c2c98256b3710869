#include "assets/assets.hpp"
