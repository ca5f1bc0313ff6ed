#include "preview_logic.hpp"
