#pragma once
// The global transfer limit lives with the transfer control.
#include "core/transfer/control/transfer_limit.hpp"
