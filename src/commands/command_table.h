#pragma once

// Every command of the front-end, in one table: its windows, its mode, its owner module and where
// its body lives. See commands/command_table.cpp.

#include "commands/command.h"

#include <span>

namespace commands {

// The rows, built once on first use; the same span on every call.
std::span<const Command> command_table();

}
