#pragma once

// The command dispatcher: the shell hands it every call of the program's own commands. It matches
// the name against the command table, then runs the command's row: on the delivering thread for a
// synchronous command, as a task on the asynchronous runtime otherwise. Each call it takes gets
// exactly one answer.

#include "commands/command.h"
#include "shell/app.h"

#include <span>
#include <string_view>

namespace commands {

// False when the name is no command of this program (the shell then answers "Command <name> not
// found"); true when the call was taken and has been, or will be, answered.
bool invoke_handler(shell::Invoke& call);

// The row of a command name, matched exactly; nullptr when there is none.
const Command* find_command(std::string_view name);

}
