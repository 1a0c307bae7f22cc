#include "tesra/version.hpp"
