#pragma once

// Every command of the front-end, in one table: its windows, its mode, its owner module and where
// its body lives. See main/command_table.cpp.

#include "main/command.h"

#include <span>

namespace main {

// The rows, built once on first use; the same span on every call.
std::span<const Command> command_table();

}
